// The values the process's Secrets hold, or held and may still be valid, and their masking in
// text that comes from outside (a peer's answer or error body, an error text built from one):
// a peer may quote a token or a password of another call than its own, raw or in the escaped
// form its format carries. Mask such text where it enters, before anything cuts it; the
// daemon's own texts (its routes, the URLs it built, addresses, metric names) are never
// searched, since a secret stays out of them by type.
//
// One index over every form of every value is changed in place, value by value, and read without
// a lock: masking costs about the same with one value held or thousands, and adding or
// forgetting a value costs what its own forms cost, whatever the number held. Its table grows
// and shrinks with what is held (a few KiB for the values a process holds at start, 768 KiB at
// the most); a resize moves every entry, which, spread over the values added or forgotten since
// the last, costs each about as much again as its own entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/secret.h"

namespace core {

// What replaces a secret in a masked text.
inline constexpr std::string_view kMaskedSecret = "***";
// Held values shorter than this are not masked in other texts: a short password would garble
// every text that happens to contain its letters. (A request's own credentials are masked from
// a shorter length where its answer is read: httpc::SentSecrets.)
inline constexpr size_t kMinHeldMasked = 8;
// How long a dropped value stays masked when its holder did not say until when it is valid
// (MaskDroppedUntil): longer than the lifetime of an access token of the identity provider or a
// session of the panel, and the most the process keeps a value that nothing holds.
inline constexpr std::chrono::hours kDroppedMaskedFor{24};
// The most dropped values kept masked; past it, those dropped first are forgotten first.
inline constexpr size_t kMaxDroppedMasked = 4096;

// `text` with every occurrence of a held or recently dropped value (at least kMinHeldMasked
// long), in any of its EchoForms, and of each text of `also` (a request's own credentials,
// whatever their length) replaced by kMaskedSecret. Overlapping occurrences become one mask.
std::string MaskHeldSecrets(std::string text, std::span<const std::string> also = {});

// At most the first `limit` bytes of `text`, masked as MaskHeldSecrets masks before the cut, and
// cut at the offset `limit` of `text` itself: nothing that lies past it is kept, however much
// the masks before it shortened the text (an echo that begins there was read only in part and
// never matched). A secret that straddles the cut is masked whole, its head included; when
// its mask does not fit in `limit` bytes, the prefix ends where the secret begins.
std::string MaskedPrefix(std::string_view text, size_t limit,
                         std::span<const std::string> also = {});

// The length of the longest form MaskHeldSecrets searches for. A reader that must bound what
// it takes of an outside text reads this much more than its bound and hands it to MaskedPrefix,
// so that the head of a secret that straddles the cut is masked too.
size_t LongestHeldForm();

// The slots of the index's table now (for the tests and the benchmark of its memory).
size_t HeldTableSlots();

// The value of `s` stays masked until `valid_until` once no Secret holds it, instead of for
// kDroppedMaskedFor after its drop: for a holder that knows when the value expires.
void MaskDroppedUntil(const Secret& s, std::chrono::system_clock::time_point valid_until);

// Forgets now the dropped values that are no longer valid, which is otherwise done at most once
// a minute, as values are added.
void ForgetExpiredSecrets();

// The texts a peer's answer may carry `value` as: raw; JSON-escaped, minimally and with "/",
// the HTML characters and non-ASCII characters escaped as various encoders do (hex digits in
// both cases); and percent-encoded (hex digits in both cases, a space also as "+"). Each once.
std::vector<std::string> EchoForms(std::string_view value);

// For Secret: the record of a value just held by a new Secret (none for a value shorter than
// kMinHeldMasked), a copy's share of it, and a holder's drop (neither of the last two
// allocates or locks).
HeldValue* HoldValue(const std::string& value);
void ShareHeldValue(HeldValue* held) noexcept;
void DropHeldValue(HeldValue* held) noexcept;

}  // namespace core
