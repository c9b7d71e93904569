// Extended attributes, copied once for every system through the seam's attribute calls.
#include "platform/os.h"

#include <cstring>
#include <vector>

namespace pare {
namespace {

// The attribute names of `fd` as the system lists them (NUL-separated), or an empty list.
std::vector<char> attribute_names(const os_calls& os, int fd) {
  ssize_t size = os.list_xattrs(fd, nullptr, 0);
  if (size <= 0) return {};
  std::vector<char> names(static_cast<size_t>(size));
  size = os.list_xattrs(fd, names.data(), names.size());
  // One added since it was measured (ERANGE) leaves the list unread: attributes are best kept.
  names.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return names;
}

void copy_attribute(const os_calls& os, int from, int to, const char* name, std::vector<char>* value) {
  ssize_t length = os.get_xattr(from, name, nullptr, 0);
  if (length < 0) return;
  value->resize(static_cast<size_t>(length) + 1);
  length = os.get_xattr(from, name, value->data(), value->size());
  if (length < 0) return;
  (void)os.set_xattr(to, name, value->data(), static_cast<size_t>(length));
}

}  // namespace

void copy_extended_attributes(const os_calls& os, int from, int to) {
  std::vector<char> names = attribute_names(os, from);
  std::vector<char> value;
  for (size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    size_t length = strnlen(name, names.size() - at);
    if (length > 0 && length < names.size() - at) copy_attribute(os, from, to, name, &value);
    at += length + 1;
  }
  copy_access_control_list(from, to);
}

}  // namespace pare
