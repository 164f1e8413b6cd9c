/*
 * Builds the read-closer that ReadCloserMixinBuilder returns by wrapping shared parts. Reads go to
 * one object, closes to another and, when the base can seek, seeks go to the base. A wrapper only
 * forwards calls and shares ownership of each part through a shared_ptr.
 */
#include "pkg/iox/reader.h"

namespace iox {
namespace {

// Reads from one part and closes with another.
class CReader final : public ReadCloser {
 public:
  CReader(std::shared_ptr<Reader> r, std::shared_ptr<Closer> c)
      : r_(std::move(r)), c_(std::move(c)) {}
  core::Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }
  core::Error Close() override { return c_->Close(); }

 private:
  std::shared_ptr<Reader> r_;
  std::shared_ptr<Closer> c_;
};

// Reads, closes and seeks on three parts.
class CSReader final : public ReadCloser, public Seeker {
 public:
  CSReader(std::shared_ptr<Reader> r, std::shared_ptr<Closer> c, std::shared_ptr<Seeker> s)
      : r_(std::move(r)), c_(std::move(c)), s_(std::move(s)) {}
  core::Result<size_t> Read(char* buf, size_t n) override { return r_->Read(buf, n); }
  core::Error Close() override { return c_->Close(); }
  core::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    return s_->Seek(offset, whence);
  }

 private:
  std::shared_ptr<Reader> r_;
  std::shared_ptr<Closer> c_;
  std::shared_ptr<Seeker> s_;
};

}  // namespace

std::shared_ptr<ReadCloser> ReadCloserMixinBuilder::Result() const {
  // Seekability comes from the base alone, because the replacement reader and closer are never
  // asked whether they can seek.
  std::shared_ptr<Seeker> seeker = std::dynamic_pointer_cast<Seeker>(base_);
  // With nothing to replace, the base is returned as it is, so its own seeking and identity stay
  // unchanged.
  if (!reader_ && !closer_) return base_;
  std::shared_ptr<Reader> r = reader_ ? reader_ : std::static_pointer_cast<Reader>(base_);
  std::shared_ptr<Closer> c = closer_ ? closer_ : std::static_pointer_cast<Closer>(base_);
  // For example, a seekable base with only a closer replacement gives a CSReader that reads from
  // and seeks on the base and closes with the new closer.
  if (seeker) return std::make_shared<CSReader>(std::move(r), std::move(c), std::move(seeker));
  return std::make_shared<CReader>(std::move(r), std::move(c));
}

}  // namespace iox
