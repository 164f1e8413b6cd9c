// The error of a record decoding: the path of keys to the value that failed
// ("project.links[2].self") and what was wrong with it ("expected a string, got number").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace jsonrec {

class DecodeError final : public core::ErrorNode {
 public:
  DecodeError(std::string path, std::string reason, core::Error cause, bool fixed_text = false)
      : path_(std::move(path)),
        reason_(std::move(reason)),
        cause_(std::move(cause)),
        fixed_text_(fixed_text) {}

  // "<path>: <reason>", or the reason alone at the top of the document or for a fixed text.
  std::string Text() const override;
  core::Error Unwrap() const override { return cause_; }

  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }
  bool fixed_text() const { return fixed_text_; }

 private:
  std::string path_;
  std::string reason_;
  core::Error cause_;
  bool fixed_text_;
};

// A failure of the value being decoded, before the path to it is known.
core::Error Failure(std::string reason);

// A failure whose text a service's callers match from its start: the path is kept (path())
// but not put in front of the text.
core::Error FixedText(std::string reason);

// "expected <what>, got <JSON type name>".
core::Error Mismatch(std::string_view what, std::string_view got);

// `err` as seen from the object that holds it under `key`, or from the array that holds it at
// `index`: the key or index is put in front of its path. An error that is no DecodeError (one
// of a custom codec) becomes the reason, and stays the cause.
core::Error AtKey(const core::Error& err, std::string_view key);
core::Error AtIndex(const core::Error& err, size_t index);

}  // namespace jsonrec
