/*
 * Enlarges a string in two steps, reserve and then resize, so that a large new buffer can be
 * advised to use huge pages before resize zero-fills it and thereby touches its pages.
 */
#include "mime/OutputGrowth.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace envoy {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kAdviseFrom = size_t{8} << 20;

void AdviseHugePages([[maybe_unused]] char* begin, [[maybe_unused]] size_t length) {
#ifdef MADV_HUGEPAGE
  if (length < kAdviseFrom) return;
  // Rounds the start up and the end down to 2 MiB, so that only whole huge pages inside the range
  // are advised: 3 to 12.5 MiB becomes 4 to 12 MiB.
  const auto first = (reinterpret_cast<uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1);
  const auto last = (reinterpret_cast<uintptr_t>(begin) + length) & ~(kHugePage - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace

bool GrowForOverwrite(std::string* text, size_t new_size) {
  if (new_size <= text->size()) {
    text->resize(new_size);
    return true;
  }
  try {
    if (new_size > text->capacity()) {
      const size_t old_size = text->size();
      text->reserve(std::max(new_size, text->capacity() * 2));
      // Only the part past the current size is still untouched.
      AdviseHugePages(text->data() + old_size, text->capacity() - old_size);
    }
    text->resize(new_size);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

}  // namespace envoy
