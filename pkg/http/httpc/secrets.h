// The secrets a request carries (the password of its address, credential headers, the
// credential fields of its body) and their masking in what a server answers: a failing
// server that echoes what it was sent must not put a password or a client secret into a log
// line or an error text.
#pragma once

#include <string>
#include <vector>

#include "pkg/http/httpc/body.h"
#include "pkg/http/httpc/request.h"

namespace httpc {

// What replaces a secret.
inline constexpr char kSecretMask[] = "***";
// Secrets shorter than this are not masked: masking them would garble every text.
inline constexpr size_t kMinMaskedSecret = 3;
// Request bodies longer than this are not searched for credential fields.
inline constexpr size_t kMaxSearchedBody = 1 << 20;

// The secret values of `req`, each as sent and as it may be echoed (decoded, JSON-escaped):
// the password of the URL's user information; the values of Authorization,
// Proxy-Authorization, X-Auth-Token, X-Subject-Token and Cookie (the credentials after the
// scheme, basic credentials also decoded with their password alone, each cookie's value); in
// a form or JSON body the values of fields whose name speaks of a
// password, secret, token, credential, device code or first-boot user data. Longest first.
std::vector<std::string> SentSecrets(const Request& req);

// `text` with every occurrence of each of `secrets` (a request's own, SentSecrets) and of every
// value that the process holds or held and may still be valid, in the forms a peer's answer
// carries (core::MaskHeldSecrets: a peer may quote a token or a password of another call),
// replaced by kSecretMask.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

// A body that reads as `inner` masked as MaskSecrets masks, also where an occurrence spans
// reads.
BodyPtr MaskingBody(BodyPtr inner, std::vector<std::string> secrets);

// At most the first `limit` bytes of `body`, masked as MaskSecrets masks: the bytes past the
// limit that a secret straddling it needs are read and masked with it, and the cut is made at
// the offset `limit` of the body as read (core::MaskedPrefix), so that no head of a secret is
// left at the end. A read error ends the excerpt where it happened.
std::string ReadMaskedExcerpt(Body& body, size_t limit, const std::vector<std::string>& secrets);

}  // namespace httpc
