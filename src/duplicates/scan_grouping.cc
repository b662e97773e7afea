/*
 * Turns hashed candidates into duplicate groups. One step gathers candidate indices by full key,
 * bucket by bucket; the other takes one such list, orders its files and fills in the record. Both
 * read the walked tree and the candidates without changing them, so they need the key passes to
 * have ended.
 */
#include "duplicates/scan_grouping.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "duplicates/duplicate_order.h"
#include "duplicates/hash_text.h"
#include "platform/item_identity.h"
#include "shared/base64.h"
#include "shared/utf8.h"

namespace kel::duplicates {
namespace {

// Stays at the largest 64-bit value where the product would wrap round to a small one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace

std::vector<std::vector<std::uint32_t>> full_key_groups(const KeyHashing& keys) {
  std::vector<std::vector<std::uint32_t>> full_groups;
  for (const auto& b : keys.buckets()) {
    // A map per bucket keeps files of different sizes apart. Its keys view the digests inside the
    // candidates, which must not move meanwhile.
    std::unordered_map<std::string_view, std::size_t> index;
    std::size_t first = full_groups.size();
    for (const auto& group : keys.quick_groups(b)) {
      // A small file gets its full key along with its samples, so even a lone member may have one;
      // without a partner it is passed over.
      if (group.size() < 2) continue;
      for (auto ci : group) {
        const Candidate& c = keys.candidates()[ci];
        if (c.dropped || !c.has_full) continue;
        std::string_view key(reinterpret_cast<const char*>(c.full.data()), c.full.size());
        auto [it, fresh] = index.emplace(key, full_groups.size());
        if (fresh) full_groups.emplace_back();
        full_groups[it->second].push_back(ci);
      }
    }
    // Full keys seen once within the bucket hold no duplicate.
    full_groups.erase(std::remove_if(full_groups.begin() + static_cast<std::ptrdiff_t>(first),
                                     full_groups.end(), [](const auto& g) { return g.size() < 2; }),
                      full_groups.end());
  }
  return full_groups;
}

DuplicateGroup build_duplicate_group(const ScanTree& tree, const KeyHashing& keys,
                                     const std::vector<std::uint32_t>& members) {
  struct Member {
    std::string name, rel, ext;
    std::int64_t modified;
    std::uint32_t candidate;
    OrderedFile view() const { return {name, ext, modified, rel}; }
  };
  std::vector<Member> files;
  for (auto ci : members) {
    const WalkedFile& f = tree.files[keys.candidates()[ci].file];
    std::string name = to_valid_utf8(f.name);
    std::string ext = file_extension(name);
    files.push_back(
        Member{std::move(name), to_valid_utf8(tree.rel_bytes(f)), std::move(ext), f.modified, ci});
  }
  // Two stable sorts: the second decides the order, and files it ranks equal keep the order of the
  // first. Swapping them would change which file comes first.
  std::stable_sort(files.begin(), files.end(), [](const Member& a, const Member& b) {
    return candidate_order(a.view(), b.view());
  });
  std::stable_sort(files.begin(), files.end(), [](const Member& a, const Member& b) {
    return keeper_order(a.view(), b.view());
  });
  // Members come from one size bucket, so the first speaks for all; the list must not be empty.
  const std::uint64_t size = tree.files[keys.candidates()[members.front()].file].size;
  DuplicateGroup g;
  g.fingerprint =
      "full:" + std::to_string(size) + ":" + digest_hex(keys.candidates()[members.front()].full);
  g.id = hash_text_hex(g.fingerprint);
  g.size = size;
  // One copy is kept: three files of 1000 bytes waste 2000.
  g.wasted_bytes = saturating_mul(size, files.size() - 1);
  for (auto& m : files) {
    DuplicateItem item;
    const WalkedFile& f = tree.files[keys.candidates()[m.candidate].file];
    const std::string rel = tree.rel_bytes(f);
    item.path = tree.full_text(rel);
    // Encodes the raw bytes of the relative path, whereas `rel_path` holds them as valid UTF-8.
    item.key = base64_encode(rel);
    // Two names shown alike (one not valid UTF-8) must still be two rows.
    const std::string exact = tree.prefix_bytes() + rel;
    item.identity = platform::identity_text({f.device, f.inode, size, f.modified_ns});
    item.id = hash_text_hex(exact == item.path ? item.path : exact);
    item.name = std::move(m.name);
    item.rel_path = std::move(m.rel);
    item.size = size;
    item.modified = m.modified;
    item.modified_label = modified_label(m.modified);
    item.extension = std::move(m.ext);
    // True for the first file alone, the one the sorts put in front.
    item.is_keeper = g.items.empty();
    g.items.push_back(std::move(item));
  }
  return g;
}

}  // namespace kel::duplicates
