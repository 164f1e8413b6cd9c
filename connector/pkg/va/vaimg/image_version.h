// ImageVersion: the build version of a cached appliance image, as text (for example
// "24.10.39432"). Versions are compared as exact strings.
#pragma once

#include <compare>
#include <string>

namespace vaimg {

class ImageVersion {
 public:
  ImageVersion() = default;
  explicit ImageVersion(std::string raw) : raw_(std::move(raw)) {}

  // The version text, unchanged.
  const std::string& String() const { return raw_; }

  friend bool operator==(const ImageVersion&, const ImageVersion&) = default;
  friend auto operator<=>(const ImageVersion&, const ImageVersion&) = default;

 private:
  std::string raw_;
};

}  // namespace vaimg
