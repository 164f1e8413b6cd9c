// Lease: a pin on a cached image. While a lease is open, no clean-up of this process deletes
// its image. Close releases the pin once, however often it is called; destroying an open lease
// closes it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vaimg {

class Lease {
 public:
  Lease();
  // `release` runs at most once, on the first Close (or on destruction).
  Lease(std::string image_id, std::function<void()> release);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // The Glance image id.
  const std::string& image_id() const { return image_id_; }

  // Releases the pin; later calls do nothing. Safe from several threads.
  void Close();

 private:
  struct Release;
  std::string image_id_;
  std::unique_ptr<Release> release_;
};

}  // namespace vaimg
