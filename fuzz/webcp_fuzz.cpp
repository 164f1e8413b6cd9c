// Answers of the administration panel: no crash and no undefined behaviour on any bytes read as
// a record of its REST API (or a {"data": [...]} list of them), as the Set-Cookie fields of a
// login answer, as cookie-jar lines, or as the body of an unexpected answer kept in an error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "connector/internal/webcp/record_fields.h"
#include "connector/internal/webcp/records.h"
#include "connector/internal/webcp/unexpected_status.h"
#include "pkg/http/httpc/body.h"
#include "pkg/http/httpc/cookie.h"
#include "pkg/http/httpc/header.h"
#include "pkg/http/httpc/request.h"
#include "pkg/json_converter/parse.h"
#include "pkg/kpx/kpx_client/cookie_store.h"
#include "pkg/urlx/url.h"

namespace {

// As the panel operations read an answer: by the record's field table, never throwing.
template <class T>
void Decode(const nlohmann::json& answer) {
  (void)jsonrec::Decode<T>(answer);
  if (!answer.is_object() || !answer.contains("data")) return;
  (void)jsonrec::Decode<std::vector<T>>(answer["data"]);
}

void DecodeRecords(std::string_view text) {
  auto answer = json_converter::Parse(text);
  if (!answer.ok()) return;
  Decode<kpx_client::KPXIDPResponse>(*answer);
  Decode<webcp::S3Data>(*answer);
  Decode<webcp::S3QuotasData>(*answer);
  Decode<webcp::S3UsageData>(*answer);
  Decode<webcp::S3StatusData>(*answer);
  Decode<webcp::StoragePolicyData>(*answer);
  Decode<webcp::ClusterData>(*answer);
  Decode<webcp::ClusterInfo>(*answer);
  Decode<webcp::QuotaData>(*answer);
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void TakeCookies(std::string_view text) {
  httpc::Header answer;
  const std::vector<std::string> lines = Lines(text);
  for (const std::string& line : lines) answer.Add("Set-Cookie", line);
  kpx_client::CookieStore cookies;
  cookies.Take(answer);
  (void)cookies.HeaderValue();
  (void)cookies.Get("session0");

  // What a cookie value becomes on the wire holds only cookie octets besides its quotes.
  const std::string sent = kpx_client::SanitizeCookieValue(std::string(text));
  for (size_t i = 0; i < sent.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(sent[i]);
    const bool edge_quote = c == '"' && sent.size() >= 2 && (i == 0 || i == sent.size() - 1);
    if (c < 0x20 || c >= 0x7f || c == ';' || c == '\\' || (c == '"' && !edge_quote)) std::abort();
  }

  auto url = urlx::Parse("https://panel.example.com/api/v2/login");
  if (!url.ok()) std::abort();
  (void)httpc::CookiesFor(lines, *url, 1800000000);
  for (const std::string& line : lines) {
    (void)httpc::JarLine({.name = line, .value = line, .domain = line, .path = line}, *url);
  }
}

void UnexpectedStatus(std::string_view text) {
  httpc::Response resp;
  resp.status = 409;
  resp.body = httpc::MakeBytesBody(std::string(text));
  resp.request.method = "POST";
  resp.request.url = "https://panel.example.com/api/v2/storage_policies/";
  const core::Error err = webcp::unexpectedStatus(resp);
  (void)err.text();
  if (const auto* u = core::As<httperr::StatusError>(err)) {
    (void)u->DetailedText();
  }
  (void)httperr::IsNotFound(err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  DecodeRecords(text);
  TakeCookies(text);
  UnexpectedStatus(text);
  return 0;
}
