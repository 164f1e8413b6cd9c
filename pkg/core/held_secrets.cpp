#include "pkg/core/held_secrets.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace core {

namespace {

int64_t NowUnixNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The index reads a text in windows of 4 bytes (forms shorter than kLongForm) or 8 bytes
// (longer forms), each read as one word.
constexpr size_t kShortWindow = 4;
constexpr size_t kLongWindow = 8;
constexpr size_t kLongForm = 16;
static_assert(kMinHeldMasked >= kShortWindow + 1);

uint64_t WindowAt(const char* p, size_t width) noexcept {
  if (width == kLongWindow) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

// The forms of one value, shared by its record and the indexes built over it.
struct HeldForms {
  explicit HeldForms(std::vector<std::string> f) : forms(std::move(f)) {}
  ~HeldForms() {
    for (std::string& f : forms) Secret::WipeString(f);
  }
  HeldForms(const HeldForms&) = delete;
  HeldForms& operator=(const HeldForms&) = delete;
  std::vector<std::string> forms;
};

struct HeldValue {
  HeldValue(std::string v, std::shared_ptr<const HeldForms> f)
      : value(std::move(v)), forms(std::move(f)) {}
  ~HeldValue() { Secret::WipeString(value); }
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;

  std::string value;
  std::shared_ptr<const HeldForms> forms;
  std::atomic<int64_t> holders{0};
  std::atomic<int64_t> dropped_at{0};    // Unix time in ns of a holder's last drop
  std::atomic<int64_t> masked_until{0};  // Unix time in ns; 0: not known
};

namespace {

// An immutable index over the forms of a set of values. An occurrence of a form of length L
// holds a whole window of width W at each of its first L - W + 1 places; so, when S is at most
// that for every form, a scan that reads one window every S bytes meets every occurrence, at
// one of its first S places. The index keeps, for each form, its windows at those S places,
// hashed into a bit set that rules out nearly every window read with one probe, and sorted for
// the rare window that passes. Forms shorter than kLongForm are read in narrower windows, so
// that a short password does not shorten the step for the long tokens. A scan costs one probe
// per S bytes, whatever the number of forms.
class HeldIndex {
 public:
  HeldIndex(uint64_t version, std::vector<std::shared_ptr<const HeldForms>> values)
      : version_(version), values_(std::move(values)) {
    for (const auto& v : values_) {
      for (const std::string& f : v->forms) {
        forms_.push_back(f);
        longest_ = std::max(longest_, f.size());
        Tier& t = f.size() >= kLongForm ? long_ : short_;
        t.step = std::min(t.step, f.size() - t.width + 1);
      }
    }
    for (uint32_t i = 0; i < forms_.size(); ++i) {
      const std::string_view f = forms_[i];
      Tier& t = f.size() >= kLongForm ? long_ : short_;
      for (uint32_t at = 0; at < t.step; ++at) {
        t.entries.push_back(Entry{WindowAt(f.data() + at, t.width), i, at});
      }
    }
    short_.Seal();
    long_.Seal();
  }
  HeldIndex(const HeldIndex&) = delete;
  HeldIndex& operator=(const HeldIndex&) = delete;

  uint64_t version() const { return version_; }
  size_t longest() const { return longest_; }
  bool empty() const { return forms_.empty(); }

  // Appends [begin, end) of every occurrence of a form in `text`, in no particular order.
  void Find(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const {
    FindIn(short_, text, out);
    FindIn(long_, text, out);
  }

 private:
  struct Entry {
    uint64_t window;
    uint32_t form;  // in forms_
    uint32_t at;    // where in the form the window starts
  };

  struct Tier {
    explicit Tier(size_t w) : width(w) {}
    ~Tier() { OPENSSL_cleanse(entries.data(), entries.size() * sizeof(Entry)); }
    Tier(const Tier&) = delete;
    Tier& operator=(const Tier&) = delete;

    void Seal() {
      std::sort(entries.begin(), entries.end(),
                [](const Entry& a, const Entry& b) { return a.window < b.window; });
      // About 64 bits per entry: one window in a few dozen passes the probe by chance.
      const size_t bits = std::bit_ceil(std::max<size_t>(4096, entries.size() * 64));
      shift = 64 - std::countr_zero(bits);
      filter.assign(bits / 64, 0);
      for (const Entry& e : entries) {
        const uint64_t h = Hash(e.window);
        filter[h / 64] |= uint64_t{1} << (h % 64);
      }
    }
    uint64_t Hash(uint64_t w) const { return (w * 0x9E3779B97F4A7C15ull) >> shift; }
    bool MayHold(uint64_t w) const {
      const uint64_t h = Hash(w);
      return ((filter[h / 64] >> (h % 64)) & 1) != 0;
    }

    size_t width;
    size_t step = SIZE_MAX;  // the shortest form's length - width + 1
    std::vector<Entry> entries;
    std::vector<uint64_t> filter;
    int shift = 0;
  };

  void FindIn(const Tier& t, std::string_view text,
              std::vector<std::pair<size_t, size_t>>& out) const {
    if (t.entries.empty() || text.size() < t.width) return;
    const char* p = text.data();
    const size_t last = text.size() - t.width;
    for (size_t i = 0; i <= last; i += t.step) {
      const uint64_t w = WindowAt(p + i, t.width);
      if (!t.MayHold(w)) continue;
      auto it = std::lower_bound(t.entries.begin(), t.entries.end(), w,
                                 [](const Entry& e, uint64_t x) { return e.window < x; });
      for (; it != t.entries.end() && it->window == w; ++it) {
        if (it->at > i) continue;
        const size_t begin = i - it->at;
        const std::string_view f = forms_[it->form];
        if (f.size() <= text.size() - begin && std::memcmp(p + begin, f.data(), f.size()) == 0) {
          out.emplace_back(begin, begin + f.size());
        }
      }
    }
  }

  uint64_t version_;
  std::vector<std::shared_ptr<const HeldForms>> values_;
  std::vector<std::string_view> forms_;  // in values_
  Tier short_{kShortWindow};
  Tier long_{kLongWindow};
  size_t longest_ = 0;
};

// The held and dropped values. The map and the index change under the mutex; `version` counts
// the changes of the set of values, so that a reader sees without a lock whether the index it
// has is still the current one.
struct HeldSet {
  std::mutex mu;
  std::unordered_map<std::string_view, std::unique_ptr<HeldValue>> values;  // keys: the values
  std::atomic<uint64_t> version{0};
  std::shared_ptr<const HeldIndex> index;
  // The values that nobody holds (about: a drop counts itself just after its holder went).
  std::atomic<int64_t> dropped{0};
  int64_t last_forget = 0;  // Unix time in ns of the last pass over the dropped values
};

// How often the dropped values are looked over for expired ones, at most.
constexpr int64_t kForgetEveryNs = int64_t{60} * 1000 * 1000 * 1000;

// Never destroyed: Secrets of static storage are dropped after any function-local static.
HeldSet& TheHeldSet() {
  static auto* set = new HeldSet();
  return *set;
}

// Forgets the dropped values that are no longer valid, and past kMaxDroppedMasked the earliest
// dropped, down to seven eighths of it. Under the set's mutex, when a value is added: at most
// once a minute unless there are too many dropped values, so adding costs little on average.
void ForgetExpired(HeldSet& s, bool now_anyway) {
  const int64_t now = NowUnixNs();
  if (!now_anyway && now - s.last_forget < kForgetEveryNs &&
      s.dropped.load(std::memory_order_relaxed) <= static_cast<int64_t>(kMaxDroppedMasked)) {
    return;
  }
  s.last_forget = now;
  const size_t before = s.values.size();
  const int64_t keep_for =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kDroppedMaskedFor).count();
  std::vector<std::pair<int64_t, std::string_view>> dropped;
  for (auto it = s.values.begin(); it != s.values.end();) {
    HeldValue& v = *it->second;
    // A value nobody holds is held again only under the mutex: this count stays 0.
    if (v.holders.load(std::memory_order_acquire) > 0) {
      ++it;
      continue;
    }
    const int64_t until = v.masked_until.load(std::memory_order_relaxed);
    const int64_t expiry =
        until != 0 ? until : v.dropped_at.load(std::memory_order_relaxed) + keep_for;
    if (now > expiry) {
      it = s.values.erase(it);
      s.dropped.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    dropped.emplace_back(v.dropped_at.load(std::memory_order_relaxed), it->first);
    ++it;
  }
  if (dropped.size() > kMaxDroppedMasked) {
    const size_t excess = dropped.size() - kMaxDroppedMasked / 8 * 7;
    std::nth_element(dropped.begin(), dropped.begin() + static_cast<ptrdiff_t>(excess),
                     dropped.end());
    for (size_t i = 0; i < excess; ++i) s.values.erase(dropped[i].second);
    s.dropped.fetch_sub(static_cast<int64_t>(excess), std::memory_order_relaxed);
  }
  if (s.values.size() != before) s.version.fetch_add(1, std::memory_order_release);
}

void AppendJsonEscaped(std::string& out, uint32_t cp, bool upper) {
  constexpr char kLower[] = "0123456789abcdef";
  constexpr char kUpper[] = "0123456789ABCDEF";
  const char* hex = upper ? kUpper : kLower;
  auto unit = [&](uint32_t u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
  };
  if (cp >= 0x10000) {
    cp -= 0x10000;
    unit(0xD800 + (cp >> 10));
    unit(0xDC00 + (cp & 0x3FF));
  } else {
    unit(cp);
  }
}

// The next code point of the UTF-8 text at `i`, or none for an invalid sequence.
bool NextCodePoint(std::string_view s, size_t& i, uint32_t& cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  if (b < 0x80) {
    cp = b;
    n = 1;
  } else if ((b & 0xE0) == 0xC0) {
    cp = b & 0x1F;
    n = 2;
  } else if ((b & 0xF0) == 0xE0) {
    cp = b & 0x0F;
    n = 3;
  } else if ((b & 0xF8) == 0xF0) {
    cp = b & 0x07;
    n = 4;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  i += n;
  return true;
}

struct JsonStyle {
  bool slash = false;      // "/" as "\/"
  bool html = false;       // <, >, &, U+2028 and U+2029 as \u escapes
  bool non_ascii = false;  // every character past ASCII as \u escapes
  bool upper = false;      // hex digits in upper case
};

// `value` as a JSON string's contents in `style`; false when it is not valid UTF-8 and the
// style needs its characters.
bool JsonEscaped(std::string_view value, JsonStyle style, std::string& out) {
  for (size_t i = 0; i < value.size();) {
    const char c = value[i];
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      if (!style.non_ascii && !style.html) {
        out += c;
        ++i;
        continue;
      }
      const size_t start = i;
      uint32_t cp = 0;
      if (!NextCodePoint(value, i, cp)) return false;
      if (style.non_ascii || cp == 0x2028 || cp == 0x2029) {
        AppendJsonEscaped(out, cp, style.upper);
      } else {
        out.append(value.substr(start, i - start));
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '/':
        out += style.slash ? "\\/" : "/";
        continue;
      case '<':
      case '>':
      case '&':
        if (style.html) {
          AppendJsonEscaped(out, b, style.upper);
        } else {
          out += c;
        }
        continue;
      default:
        if (b < 0x20) {
          AppendJsonEscaped(out, b, style.upper);
        } else {
          out += c;
        }
    }
  }
  return true;
}

std::string PercentEncoded(std::string_view value, bool upper, bool space_as_plus) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += c;
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
  return out;
}

std::shared_ptr<const HeldIndex> BuildIndex(const HeldSet& s) {
  std::vector<std::shared_ptr<const HeldForms>> values;
  values.reserve(s.values.size());
  for (const auto& [value, held] : s.values) values.push_back(held->forms);
  return std::make_shared<const HeldIndex>(s.version.load(std::memory_order_relaxed),
                                           std::move(values));
}

// The index of the current set. Each thread keeps the last one it used and compares its
// version with the set's: the mutex is taken only after the set changed.
const HeldIndex* CurrentIndex() {
  thread_local std::shared_ptr<const HeldIndex> cached;
  thread_local uint64_t cached_version = 0;
  HeldSet& s = TheHeldSet();
  const uint64_t version = s.version.load(std::memory_order_acquire);
  if (version != cached_version) {
    std::lock_guard lock(s.mu);
    if (!s.index || s.index->version() != s.version.load(std::memory_order_relaxed)) {
      s.index = BuildIndex(s);
    }
    cached = s.index;
    cached_version = cached->version();
  }
  return cached.get();
}

}  // namespace

std::vector<std::string> EchoForms(std::string_view value) {
  std::vector<std::string> forms{std::string(value)};
  for (int bits = 0; bits < 16; ++bits) {
    const JsonStyle style{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
    std::string f;
    if (JsonEscaped(value, style, f)) forms.push_back(std::move(f));
  }
  for (const bool upper : {true, false}) {
    for (const bool plus : {false, true}) forms.push_back(PercentEncoded(value, upper, plus));
  }
  std::sort(forms.begin() + 1, forms.end());
  forms.erase(std::unique(forms.begin() + 1, forms.end()), forms.end());
  forms.erase(std::remove(forms.begin() + 1, forms.end(), forms[0]), forms.end());
  return forms;
}

namespace {

// The record of `value` with one more holder, when the set has one.
HeldValue* ShareKnown(HeldSet& s, const std::string& value) {
  auto it = s.values.find(value);
  if (it == s.values.end()) return nullptr;
  if (it->second->holders.fetch_add(1, std::memory_order_relaxed) == 0) {
    s.dropped.fetch_sub(1, std::memory_order_relaxed);  // held again
  }
  return it->second.get();
}

}  // namespace

HeldValue* HoldValue(const std::string& value) {
  if (value.size() < kMinHeldMasked) return nullptr;
  HeldSet& s = TheHeldSet();
  {
    std::lock_guard lock(s.mu);
    if (HeldValue* known = ShareKnown(s, value)) return known;
  }
  // A new value: its forms are made outside the lock.
  auto forms = std::make_shared<const HeldForms>(EchoForms(value));
  std::lock_guard lock(s.mu);
  if (HeldValue* known = ShareKnown(s, value)) return known;
  ForgetExpired(s, false);
  auto held = std::make_unique<HeldValue>(value, std::move(forms));
  held->holders.store(1, std::memory_order_relaxed);
  HeldValue* raw = held.get();
  s.values.emplace(std::string_view(raw->value), std::move(held));
  s.version.fetch_add(1, std::memory_order_release);
  return raw;
}

void ShareHeldValue(HeldValue* held) noexcept {
  held->holders.fetch_add(1, std::memory_order_relaxed);
}

void DropHeldValue(HeldValue* held) noexcept {
  // The time goes first: once the count is 0 the record may be forgotten at any moment.
  held->dropped_at.store(NowUnixNs(), std::memory_order_relaxed);
  if (held->holders.fetch_sub(1, std::memory_order_release) == 1) {
    TheHeldSet().dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void MaskDroppedUntilNs(const Secret& s, int64_t unix_ns) noexcept {
  if (s.held_ == nullptr) return;
  int64_t cur = s.held_->masked_until.load(std::memory_order_relaxed);
  while (unix_ns > cur &&
         !s.held_->masked_until.compare_exchange_weak(cur, unix_ns, std::memory_order_relaxed)) {
  }
}

void MaskDroppedUntil(const Secret& s, std::chrono::system_clock::time_point valid_until) {
  MaskDroppedUntilNs(
      s,
      std::chrono::duration_cast<std::chrono::nanoseconds>(valid_until.time_since_epoch()).count());
}

void ForgetExpiredSecrets() {
  HeldSet& s = TheHeldSet();
  std::lock_guard lock(s.mu);
  ForgetExpired(s, true);
}

size_t LongestHeldForm() {
  const HeldIndex* index = CurrentIndex();
  return index != nullptr ? index->longest() : 0;
}

std::string MaskHeldSecrets(std::string text, std::span<const std::string> also) {
  const HeldIndex* index = text.size() >= kMinHeldMasked ? CurrentIndex() : nullptr;
  if ((index == nullptr || index->empty()) && also.empty()) return text;
  std::vector<std::pair<size_t, size_t>> found;
  if (index != nullptr) index->Find(text, found);
  for (const std::string& a : also) {
    if (a.empty()) continue;
    for (size_t at = text.find(a); at != std::string::npos; at = text.find(a, at + 1)) {
      found.emplace_back(at, at + a.size());
    }
  }
  if (found.empty()) return text;
  std::sort(found.begin(), found.end());
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < found.size();) {
    const size_t begin = found[i].first;
    size_t end = found[i].second;
    // Overlapping occurrences are masked as one.
    for (++i; i < found.size() && found[i].first < end; ++i) end = std::max(end, found[i].second);
    out.append(text, copied, begin - copied);
    out += kMaskedSecret;
    copied = end;
  }
  out.append(text, copied);
  return out;
}

std::string MaskedPrefix(std::string_view text, size_t limit, std::span<const std::string> also) {
  size_t longest = LongestHeldForm();
  for (const std::string& a : also) longest = std::max(longest, a.size());
  const size_t taken = std::min(text.size(), limit + longest);
  std::string masked = MaskHeldSecrets(std::string(text.substr(0, taken)), also);
  if (masked.size() > limit) masked.resize(limit);
  return masked;
}

}  // namespace core
