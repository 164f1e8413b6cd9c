#include "pkg/core/held_secrets.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

namespace core {

namespace {

int64_t NowUnixNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// One indexed window of a form: a link of the list of its slot in the index. A mask reads the
// window, the entry's place and the next link; the writer alone, under the set's mutex, reads
// and writes the previous link.
struct HeldNode {
  uint64_t window = 0;
  const HeldValue* value = nullptr;
  uint32_t at = 0;    // where in the form the window starts
  uint16_t form = 0;  // in value->forms
  uint8_t tier = 0;
  std::atomic<const HeldNode*> next{nullptr};
  HeldNode* prev = nullptr;
  size_t slot = 0;
};

// The links of one value's windows in one table of the index. Wiped when freed: a window is a
// piece of a secret.
struct HeldLinks {
  HeldLinks() = default;
  explicit HeldLinks(size_t n) : nodes(std::make_unique<HeldNode[]>(n)), count(n) {}
  HeldLinks(HeldLinks&& o) noexcept : nodes(std::move(o.nodes)), count(std::exchange(o.count, 0)) {}
  HeldLinks& operator=(HeldLinks&& o) noexcept {
    Wipe();
    nodes = std::move(o.nodes);
    count = std::exchange(o.count, 0);
    return *this;
  }
  ~HeldLinks() { Wipe(); }
  void Wipe() noexcept {
    if (nodes) OPENSSL_cleanse(nodes.get(), count * sizeof(HeldNode));
    nodes.reset();
    count = 0;
  }

  std::unique_ptr<HeldNode[]> nodes;
  size_t count = 0;
};

// What the index retires and frees once no mask can read it: a forgotten value, or a table that
// a resize replaced together with the links into it.
struct HeldGarbage {
  virtual ~HeldGarbage() = default;
};

// The record of one value: its forms, shared by every Secret that holds it, and the index's
// links to them. The forms never change once the record is made: a mask reads them without a
// lock. A forgotten record is freed once no mask can still read it.
struct HeldValue final : HeldGarbage {
  explicit HeldValue(std::vector<std::string> f) : forms(std::move(f)) {}
  ~HeldValue() override {
    for (std::string& f : forms) Secret::WipeString(f);
  }
  HeldValue(const HeldValue&) = delete;
  HeldValue& operator=(const HeldValue&) = delete;

  std::vector<std::string> forms;  // EchoForms: the first is the value itself
  HeldLinks links;                 // the indexed windows of every form, in the current table
  std::atomic<int64_t> holders{0};
  std::atomic<int64_t> dropped_at{0};    // Unix time in ns of a holder's last drop
  std::atomic<int64_t> masked_until{0};  // Unix time in ns; 0: not known
};

namespace {

// How a text is read for the forms of one length class. A scan reads one window of `width`
// bytes every `step` bytes of the text. An occurrence of a form holds a whole window at each of
// its places 0 .. L - width, and the scan reads it at every place of one class of remainders
// modulo `step` (which class depends on where the occurrence begins); so the index keeps, for
// each form, one window of each class, and meets every occurrence with one probe per `step`
// bytes, whatever the number of forms. Of each class, the form's window least shared with
// the forms already held is kept (of equals, the last: a token's end is its most distinctive
// part), so that the tokens of one issuer, which share a long head, do not pile up on the same
// windows and a text carrying such tokens costs what any text costs. Forms shorter than
// kHeldLongForm are read in narrower windows, so that a short password does not shorten the
// step for the long tokens. The steps are fixed: a value added or forgotten touches its own
// entries only.
struct HeldTier {
  size_t width;
  size_t step;
  uint64_t multiplier;  // of the window's hash
};
constexpr size_t kHeldLongForm = 16;
constexpr HeldTier kHeldTiers[2] = {
    {4, kMinHeldMasked - 4 + 1, 0x9E3779B97F4A7C15ull},
    {8, kHeldLongForm - 8 + 1, 0xD6E8FEB86659FD93ull},
};
static_assert(kMinHeldMasked >= 5);

size_t TierOfForm(size_t size) { return size >= kHeldLongForm ? 1 : 0; }

uint64_t WindowAt(const char* p, size_t width) noexcept {
  if (width == 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Frees the records of forgotten values once no mask may still read them, without making a
// mask or a writer wait. A mask counts itself in for the current epoch (on a counter of its
// thread's stripe, so that masks on several threads do not share one); the writer retires
// what it unlinked into the current epoch's list, and the epoch moves on only when no mask of
// the epoch before is left: what was retired two epochs ago is then out of every mask's reach.
class HeldReclaimer {
 public:
  class Section {
   public:
    explicit Section(HeldReclaimer& r) {
      Stripe& stripe = r.stripes_[ThreadStripe()];
      for (;;) {
        const uint64_t e = r.epoch_.load(std::memory_order_seq_cst);
        count_ = &stripe.in[e & 1];
        count_->fetch_add(1, std::memory_order_seq_cst);
        if (r.epoch_.load(std::memory_order_seq_cst) == e) return;
        count_->fetch_sub(1, std::memory_order_release);
      }
    }
    ~Section() { count_->fetch_sub(1, std::memory_order_release); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    std::atomic<int64_t>* count_ = nullptr;
  };

  // The writer's, under the set's mutex: room to retire `n` more records or tables without
  // failing once the index changed.
  void Reserve(size_t n) {
    std::vector<std::unique_ptr<HeldGarbage>>& g =
        garbage_[epoch_.load(std::memory_order_relaxed) & 1];
    g.reserve(g.size() + n);
  }
  void Retire(std::unique_ptr<HeldGarbage> g) noexcept {
    garbage_[epoch_.load(std::memory_order_relaxed) & 1].push_back(std::move(g));
  }
  // Frees what no mask can reach any more: twice at most, so that what this writer just
  // retired goes at once when no mask runs.
  void Collect() noexcept {
    for (int round = 0; round < 2; ++round) {
      const uint64_t e = epoch_.load(std::memory_order_relaxed);
      const size_t before = (e + 1) & 1;  // the epoch before this one
      for (const Stripe& s : stripes_) {
        if (s.in[before].load(std::memory_order_seq_cst) != 0) return;
      }
      garbage_[before].clear();
      epoch_.store(e + 1, std::memory_order_seq_cst);
    }
  }

 private:
  static constexpr size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<int64_t> in[2] = {0, 0};
  };
  static size_t ThreadStripe() {
    static std::atomic<size_t> next{0};
    thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
  }

  std::atomic<uint64_t> epoch_{0};
  Stripe stripes_[kStripes];
  // By the parity of the epoch they were retired in.
  std::vector<std::unique_ptr<HeldGarbage>> garbage_[2];
};

// One table of the index: slots, each with the list of its entries and a word of 32 bits that
// rules out nearly every window read with one probe. Its size follows the entries held (see
// HeldWindows::Fit), so that a process holding a few values keeps a table of a few KiB.
struct HeldTable {
  explicit HeldTable(int b)
      : bits(b),
        heads(std::make_unique<std::atomic<const HeldNode*>[]>(size_t{1} << b)),
        filters(std::make_unique<std::atomic<uint32_t>[]>(size_t{1} << b)) {}

  size_t slots() const { return size_t{1} << bits; }
  size_t SlotOf(uint64_t h) const { return static_cast<size_t>(h >> (64 - bits)); }
  uint32_t BitOf(uint64_t h) const { return uint32_t{1} << ((h >> (64 - bits - 5)) & 31); }

  int bits;  // of the slot's number
  std::unique_ptr<std::atomic<const HeldNode*>[]> heads;
  std::unique_ptr<std::atomic<uint32_t>[]> filters;
};

// A table that a resize replaced, with the links into it: masks that began before the resize
// may still read them.
struct HeldRetiredTable final : HeldGarbage {
  std::unique_ptr<HeldTable> table;
  std::vector<HeldLinks> links;
};

// The windows of every form of every held value, by the hash of the window, in a HeldTable.
// Changed under the set's mutex, one link at a time; read without a lock inside a
// HeldReclaimer::Section.
class HeldWindows {
 public:
  HeldWindows() : current_(std::make_unique<HeldTable>(kMinSlotBits)) {
    table_.store(current_.get(), std::memory_order_relaxed);
  }
  HeldWindows(const HeldWindows&) = delete;
  HeldWindows& operator=(const HeldWindows&) = delete;

  size_t longest() const { return longest_.load(std::memory_order_relaxed); }
  bool empty() const { return entries() == 0; }
  // The entries (linked windows) held.
  size_t entries() const {
    return entries_[0].load(std::memory_order_relaxed) +
           entries_[1].load(std::memory_order_relaxed);
  }
  // The slots of the current table.
  size_t slots() const { return current_->slots(); }

  // The entries that `v` adds: one window per class of places of each form.
  static size_t EntriesOf(const HeldValue& v) {
    size_t count = 0;
    for (const std::string& f : v.forms) count += kHeldTiers[TierOfForm(f.size())].step;
    return count;
  }

  // Under the set's mutex: a table whose size suits `entries` entries. When the current one has
  // fewer slots than entries, or more than eight times as many (and more than the least), the
  // windows of `values` (every value indexed, each with its links) move to a new table of
  // twice as many slots as entries, within the bounds; the old table and its links are retired
  // into `reclaim` for the masks that still read them. A table changes size only after its
  // entries doubled or fell to a quarter of what it was made for, so that the moves cost, over
  // the values added and forgotten, a share in proportion to their own entries. On failure
  // (memory) nothing has changed.
  template <typename Values>
  void Fit(size_t entries, const Values& values, HeldReclaimer& reclaim) {
    int bits = current_->bits;
    if (entries > current_->slots() && bits < kMaxSlotBits) {
      while (bits < kMaxSlotBits && (size_t{1} << bits) < 2 * entries) ++bits;
    } else if (entries * 8 < current_->slots() && bits > kMinSlotBits) {
      while (bits > kMinSlotBits && (size_t{1} << (bits - 1)) >= 2 * entries) --bits;
    }
    if (bits == current_->bits) return;
    auto retired = std::make_unique<HeldRetiredTable>();
    auto table = std::make_unique<HeldTable>(bits);
    std::vector<std::pair<HeldValue*, HeldLinks>> moved;
    moved.reserve(values.size());
    retired->links.reserve(values.size());
    reclaim.Reserve(1);
    for (const auto& entry : values) {
      HeldValue& v = *entry.second;
      if (v.links.count == 0) continue;
      HeldLinks copy(v.links.count);
      for (size_t i = 0; i < v.links.count; ++i) {
        const HeldNode& from = v.links.nodes[i];
        HeldNode& to = copy.nodes[i];
        to.window = from.window;
        to.value = from.value;
        to.at = from.at;
        to.form = from.form;
        to.tier = from.tier;
      }
      moved.emplace_back(&v, std::move(copy));
    }
    // Nothing fails from here on. The new table is whole before a mask can see it.
    for (auto& [v, links] : moved) {
      for (size_t i = 0; i < links.count; ++i) Link(*table, links.nodes[i]);
    }
    // Sequentially consistent, as a mask's section: a mask that counts itself in after the
    // reclaimer last looked reads this table, not the one retired below.
    table_.store(table.get(), std::memory_order_seq_cst);
    for (auto& [v, links] : moved) {
      retired->links.push_back(std::move(v->links));
      v->links = std::move(links);
    }
    retired->table = std::move(current_);
    current_ = std::move(table);
    reclaim.Retire(std::move(retired));
  }

  // Under the set's mutex: links the windows of `v`'s forms that are least shared with what is
  // held; the cost is that of `v`'s forms, whatever the number of values held. Fit goes first.
  void Add(HeldValue& v) {
    const size_t count = EntriesOf(v);
    size_t counted = 0;  // forms whose length is counted in lengths_
    try {
      for (const std::string& f : v.forms) {
        ++lengths_[f.size()];
        ++counted;
      }
      HeldLinks links(count);
      HeldNode* n = links.nodes.get();
      for (size_t k = 0; k < v.forms.size(); ++k) {
        const std::string& f = v.forms[k];
        const size_t tier = TierOfForm(f.size());
        const HeldTier& t = kHeldTiers[tier];
        for (const uint32_t at : LeastShared(f, tier)) {
          n->window = WindowAt(f.data() + at, t.width);
          n->value = &v;
          n->at = at;
          n->form = static_cast<uint16_t>(k);
          n->tier = static_cast<uint8_t>(tier);
          ++n;
        }
      }
      v.links = std::move(links);
    } catch (...) {
      for (size_t k = 0; k < counted; ++k) Uncount(v.forms[k].size());
      throw;
    }
    // Nothing fails from here on.
    for (size_t i = 0; i < count; ++i) Link(*current_, v.links.nodes[i]);
    for (const std::string& f : v.forms) {
      const size_t tier = TierOfForm(f.size());
      entries_[tier].fetch_add(kHeldTiers[tier].step, std::memory_order_relaxed);
    }
    longest_.store(lengths_.rbegin()->first, std::memory_order_relaxed);
  }

  // Under the set's mutex: unlinks the windows of `v`'s forms. A mask that is reading them
  // goes on to the next links; `v` is retired by the caller and freed after such masks.
  void Remove(HeldValue& v) noexcept {
    for (size_t i = 0; i < v.links.count; ++i) Unlink(v.links.nodes[i]);
    for (const std::string& f : v.forms) {
      const size_t tier = TierOfForm(f.size());
      entries_[tier].fetch_sub(kHeldTiers[tier].step, std::memory_order_relaxed);
      Uncount(f.size());
    }
    longest_.store(lengths_.empty() ? 0 : lengths_.rbegin()->first, std::memory_order_relaxed);
  }

  // Inside a HeldReclaimer::Section: appends [begin, end) of every occurrence of a form in
  // `text`, in no particular order.
  void Find(std::string_view text, std::vector<std::pair<size_t, size_t>>& out) const {
    const HeldTable& table = *table_.load(std::memory_order_seq_cst);
    if (entries_[0].load(std::memory_order_relaxed) != 0) FindIn<0>(table, text, out);
    if (entries_[1].load(std::memory_order_relaxed) != 0) FindIn<1>(table, text, out);
  }

 private:
  // The table's bounds: 256 slots (3 KiB) while few values are held; at most 65,536 (768 KiB),
  // past which the lists grow longer instead.
  static constexpr int kMinSlotBits = 8;
  static constexpr int kMaxSlotBits = 16;
  // The links a writer walks at most to count what shares a window or to clear the bits of
  // what left a slot: a list that long is left with bits to spare.
  static constexpr size_t kWalked = 32;

  static uint64_t Hash(size_t tier, uint64_t window) {
    return window * kHeldTiers[tier].multiplier;
  }

  void Uncount(size_t length) noexcept {
    if (auto it = lengths_.find(length); it != lengths_.end() && --it->second == 0) {
      lengths_.erase(it);
    }
  }

  // Publishes `n` at the head of its slot's list in `t`: a mask sees it whole or not at all.
  static void Link(HeldTable& t, HeldNode& n) noexcept {
    const uint64_t h = Hash(n.tier, n.window);
    n.slot = t.SlotOf(h);
    HeldNode* head = const_cast<HeldNode*>(t.heads[n.slot].load(std::memory_order_relaxed));
    n.next.store(head, std::memory_order_relaxed);
    n.prev = nullptr;
    if (head != nullptr) head->prev = &n;
    t.heads[n.slot].store(&n, std::memory_order_release);
    t.filters[n.slot].fetch_or(t.BitOf(h), std::memory_order_relaxed);
  }

  void Unlink(HeldNode& n) noexcept {
    HeldTable& t = *current_;
    const HeldNode* next = n.next.load(std::memory_order_relaxed);
    if (n.prev != nullptr) {
      n.prev->next.store(next, std::memory_order_release);
    } else {
      t.heads[n.slot].store(next, std::memory_order_release);
    }
    if (next != nullptr) const_cast<HeldNode*>(next)->prev = n.prev;
    // The bits of a short list are made again from what is left; a long one keeps its bits.
    uint32_t bits = 0;
    size_t walked = 0;
    for (const HeldNode* p = t.heads[n.slot].load(std::memory_order_relaxed);
         p != nullptr && walked <= kWalked; p = p->next.load(std::memory_order_relaxed)) {
      bits |= t.BitOf(Hash(p->tier, p->window));
      ++walked;
    }
    if (walked <= kWalked) t.filters[n.slot].store(bits, std::memory_order_relaxed);
  }

  // How many entries hold `w`, counted up to a bound: the writer's, under the set's mutex.
  size_t Sharing(size_t tier, uint64_t w) const {
    const HeldTable& t = *current_;
    const uint64_t h = Hash(tier, w);
    const size_t slot = t.SlotOf(h);
    if ((t.filters[slot].load(std::memory_order_relaxed) & t.BitOf(h)) == 0) return 0;
    size_t n = 0;
    size_t walked = 0;
    for (const HeldNode* p = t.heads[slot].load(std::memory_order_relaxed);
         p != nullptr && walked < kWalked; p = p->next.load(std::memory_order_relaxed)) {
      n += p->window == w && p->tier == tier ? 1 : 0;
      ++walked;
    }
    return n;
  }

  // Of each class of places of `form` modulo the tier's step, the place whose window is least
  // shared with the entries held; of equals, the last.
  std::vector<uint32_t> LeastShared(std::string_view form, size_t tier) const {
    const HeldTier& t = kHeldTiers[tier];
    const size_t places = form.size() - t.width + 1;
    std::vector<uint32_t> best(t.step);
    std::vector<size_t> best_shared(t.step, SIZE_MAX);
    for (size_t at = 0; at < places; ++at) {
      const size_t shared = Sharing(tier, WindowAt(form.data() + at, t.width));
      const size_t r = at % t.step;
      if (shared <= best_shared[r]) {
        best[r] = static_cast<uint32_t>(at);
        best_shared[r] = shared;
      }
    }
    return best;
  }

  // A tier's width and step are constants of its scan, and the table's addresses are read once.
  template <size_t kTier>
  static void FindIn(const HeldTable& table, std::string_view text,
                     std::vector<std::pair<size_t, size_t>>& out) {
    constexpr HeldTier t = kHeldTiers[kTier];
    if (text.size() < t.width) return;
    const std::atomic<uint32_t>* const filters = table.filters.get();
    const std::atomic<const HeldNode*>* const heads = table.heads.get();
    const int shift = 64 - table.bits;
    const char* p = text.data();
    const size_t last = text.size() - t.width;
    for (size_t i = 0; i <= last; i += t.step) {
      const uint64_t w = WindowAt(p + i, t.width);
      const uint64_t h = Hash(kTier, w);
      const size_t slot = static_cast<size_t>(h >> shift);
      const uint32_t bit = uint32_t{1} << ((h >> (shift - 5)) & 31);
      if ((filters[slot].load(std::memory_order_relaxed) & bit) == 0) continue;
      for (const HeldNode* n = heads[slot].load(std::memory_order_acquire); n != nullptr;
           n = n->next.load(std::memory_order_acquire)) {
        if (n->window != w || n->tier != kTier || n->at > i) continue;
        const size_t begin = i - n->at;
        const std::string& f = n->value->forms[n->form];
        if (f.size() <= text.size() - begin && std::memcmp(p + begin, f.data(), f.size()) == 0) {
          out.emplace_back(begin, begin + f.size());
        }
      }
    }
  }

  // The table the writer changes; masks read it through table_.
  std::unique_ptr<HeldTable> current_;
  std::atomic<const HeldTable*> table_{nullptr};
  std::atomic<size_t> entries_[2] = {0, 0};  // by tier
  std::atomic<size_t> longest_{0};
  std::map<size_t, size_t> lengths_;  // the forms held, by length: under the set's mutex
};

// The held and dropped values and the index over their forms, both changed under the mutex.
// A mask takes no lock: it reads the index inside a section of the reclaimer.
struct HeldSet {
  std::mutex mu;
  std::unordered_map<std::string_view, std::unique_ptr<HeldValue>> values;  // keys: the values
  HeldWindows index;
  HeldReclaimer reclaim;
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

// Takes a value out of the set and the index, under the set's mutex; its record is freed once
// no mask can read it.
void ForgetHeld(HeldSet& s, std::string_view value) {
  auto it = s.values.find(value);
  if (it == s.values.end()) return;
  s.reclaim.Reserve(1);
  s.index.Remove(*it->second);
  std::unique_ptr<HeldGarbage> gone = std::move(it->second);
  s.values.erase(it);
  s.reclaim.Retire(std::move(gone));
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
  const int64_t keep_for =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kDroppedMaskedFor).count();
  std::vector<std::string_view> expired;
  std::vector<std::pair<int64_t, std::string_view>> dropped;
  for (const auto& [value, held] : s.values) {
    const HeldValue& v = *held;
    // A value nobody holds is held again only under the mutex: this count stays 0.
    if (v.holders.load(std::memory_order_acquire) > 0) continue;
    const int64_t until = v.masked_until.load(std::memory_order_relaxed);
    const int64_t expiry =
        until != 0 ? until : v.dropped_at.load(std::memory_order_relaxed) + keep_for;
    if (now > expiry) {
      expired.push_back(value);
    } else {
      dropped.emplace_back(v.dropped_at.load(std::memory_order_relaxed), value);
    }
  }
  if (dropped.size() > kMaxDroppedMasked) {
    const size_t excess = dropped.size() - kMaxDroppedMasked / 8 * 7;
    std::nth_element(dropped.begin(), dropped.begin() + static_cast<ptrdiff_t>(excess),
                     dropped.end());
    for (size_t i = 0; i < excess; ++i) expired.push_back(dropped[i].second);
  }
  for (const std::string_view value : expired) ForgetHeld(s, value);
  s.dropped.fetch_sub(static_cast<int64_t>(expired.size()), std::memory_order_relaxed);
  if (!expired.empty()) {
    try {
      s.index.Fit(s.index.entries(), s.values, s.reclaim);
    } catch (const std::bad_alloc&) {
      // The larger table stays; it serves as well.
    }
  }
  s.reclaim.Collect();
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

}  // namespace

std::vector<std::string> EchoForms(std::string_view value) {
  std::vector<std::string> forms{std::string(value)};
  // Most tokens are made of characters that no escaping changes: they have one form.
  if (std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
      })) {
    return forms;
  }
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

// [begin, end) of every occurrence in `text` of a held value's form or of a text of `also`,
// sorted, overlapping occurrences merged into one.
std::vector<std::pair<size_t, size_t>> HeldOccurrences(std::string_view text,
                                                       std::span<const std::string> also) {
  std::vector<std::pair<size_t, size_t>> found;
  HeldSet& s = TheHeldSet();
  if (text.size() >= kMinHeldMasked && !s.index.empty()) {
    const HeldReclaimer::Section reading(s.reclaim);
    s.index.Find(text, found);
  }
  for (const std::string& a : also) {
    if (a.empty()) continue;
    for (size_t at = text.find(a); at != std::string::npos; at = text.find(a, at + 1)) {
      found.emplace_back(at, at + a.size());
    }
  }
  if (found.empty()) return found;
  std::sort(found.begin(), found.end());
  size_t merged = 0;
  for (size_t i = 1; i < found.size(); ++i) {
    if (found[i].first < found[merged].second) {
      found[merged].second = std::max(found[merged].second, found[i].second);
    } else {
      found[++merged] = found[i];
    }
  }
  found.resize(merged + 1);
  return found;
}

// The first `limit` bytes of `text` with each of `found` replaced by kMaskedSecret. The bound
// is an offset of `text`: what lies past it is never kept, even where masks before it made the
// result shorter. An occurrence that straddles it is kept whole as a mask when that fits in
// `limit` bytes; otherwise the result ends where it begins.
std::string MaskedUpTo(std::string_view text, const std::vector<std::pair<size_t, size_t>>& found,
                       size_t limit) {
  const size_t kept = std::min(limit, text.size());
  std::string out;
  out.reserve(kept);
  size_t copied = 0;
  for (const auto& [begin, end] : found) {
    if (begin >= kept) break;
    out.append(text.substr(copied, begin - copied));
    if (out.size() + kMaskedSecret.size() > limit) return out;
    out += kMaskedSecret;
    copied = end;
  }
  if (copied < kept) out.append(text.substr(copied, kept - copied));
  // Masks of texts shorter than the mask itself may lengthen the result: the plain end goes.
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

HeldValue* HoldValue(const std::string& value) {
  if (value.size() < kMinHeldMasked) return nullptr;
  HeldSet& s = TheHeldSet();
  {
    std::lock_guard lock(s.mu);
    if (HeldValue* known = ShareKnown(s, value)) return known;
  }
  // A new value: its forms are made outside the lock; under it, only its own entries are
  // indexed.
  auto held = std::make_unique<HeldValue>(EchoForms(value));
  std::lock_guard lock(s.mu);
  if (HeldValue* known = ShareKnown(s, value)) return known;
  ForgetExpired(s, false);
  held->holders.store(1, std::memory_order_relaxed);
  HeldValue* raw = held.get();
  auto [it, inserted] = s.values.emplace(std::string_view(raw->forms[0]), std::move(held));
  try {
    s.index.Fit(s.index.entries() + HeldWindows::EntriesOf(*raw), s.values, s.reclaim);
    s.index.Add(*raw);
  } catch (...) {
    s.values.erase(it);
    throw;
  }
  s.reclaim.Collect();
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

size_t LongestHeldForm() { return TheHeldSet().index.longest(); }

size_t HeldTableSlots() {
  HeldSet& s = TheHeldSet();
  std::lock_guard lock(s.mu);
  return s.index.slots();
}

std::string MaskHeldSecrets(std::string text, std::span<const std::string> also) {
  if (text.size() < kMinHeldMasked && also.empty()) return text;
  const auto found = HeldOccurrences(text, also);
  if (found.empty()) return text;
  return MaskedUpTo(text, found, SIZE_MAX);
}

std::string MaskedPrefix(std::string_view text, size_t limit, std::span<const std::string> also) {
  size_t longest = LongestHeldForm();
  for (const std::string& a : also) longest = std::max(longest, a.size());
  // Read as far as an occurrence that begins before the bound may reach, and cut at the bound
  // of this text, not of the masked one.
  const std::string_view taken = text.substr(0, limit + std::min(longest, SIZE_MAX - limit));
  return MaskedUpTo(taken, HeldOccurrences(taken, also), limit);
}

}  // namespace core
