// Extended attributes copied onto a rewrite: those that cannot be read or are refused are passed
// over, and every other one is copied.
#include "platform/os.h"
#include "test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using namespace pare;
using namespace pare_test;

namespace {

using attribute_map = std::map<std::string, std::string>;

// The user attributes of `path`, read with the system's calls rather than through the seam.
attribute_map user_attributes(const std::string& path) {
  attribute_map got;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char names[4096];
  // A file that cannot be opened or listed gives a size of -1, so the loop never runs and the map
  // comes back empty.
  ssize_t size = fd < 0 ? -1 : system_list_xattrs(fd, names, sizeof names);
  // The list is a run of names, each ended by a null byte: after "user.a" at 0 the next name
  // starts at 7.
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    // The system may add attributes of its own, such as security labels; they are left out so that
    // maps can be compared exactly.
    if (std::strncmp(names + at, "user.", 5) != 0) continue;
    // Large enough for the longest value the test sets, 200 bytes; one that did not fit would be
    // missing from the map.
    char value[256];
    ssize_t length = system_get_xattr(fd, names + at, value, sizeof value);
    if (length >= 0) got[names + at] = std::string(value, static_cast<size_t>(length));
  }
  if (fd >= 0) ::close(fd);
  return got;
}

// Global because the replacements below are plain functions and can carry no state of their own.
const char* failing_name = "";  // the attribute whose read or write fails
ssize_t list_fails(int, char*, size_t) {
  errno = EIO;
  return -1;
}
ssize_t get_fails_for_one(int fd, const char* name, void* value, size_t len) {
  if (std::strcmp(name, failing_name) == 0) {
    errno = EIO;
    return -1;
  }
  // Every other name goes to the real call, so the remaining attributes are truly read and copied.
  return os_defaults().get_xattr(fd, name, value, len);
}
int set_refused_for_one(int fd, const char* name, const void* value, size_t len) {
  if (std::strcmp(name, failing_name) == 0) {
    errno = EPERM;
    return -1;
  }
  return os_defaults().set_xattr(fd, name, value, len);
}

}  // namespace

TEST(extended_attributes, one_that_fails_is_passed_over_and_the_others_are_copied) {
  temp_dir tmp;
  write_file(tmp / "from", "x");
  // A short value, a long one and an empty one: a length of zero is still an attribute to copy,
  // not a failed read.
  const attribute_map all{{"user.a", "1"}, {"user.b", std::string(200, 'b')}, {"user.c", ""}};
  int source = ::open((tmp / "from").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(source, 0);
  for (const auto& [name, value] : all) {
    if (system_set_xattr(source, name.c_str(), value.data(), value.size()) != 0) {
      ::close(source);
      GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    }
  }
  // The first one listed fails, so that the others come after it.
  char names[4096];
  // The order of the listing is up to the file system, so it is asked which attribute comes first.
  // Were a later one to fail, a copy that gave up at the first failure could still have copied
  // those before it.
  ssize_t listed = system_list_xattrs(source, names, sizeof names);
  ::close(source);
  ASSERT_GT(listed, 0);
  // Taken as a C string, the buffer ends at its first null byte, which leaves just the first name.
  const std::string first = names;
  // If the system listed an attribute of its own first, failing that one would prove nothing about
  // ours, so the test ends here.
  ASSERT_EQ(all.count(first), 1u) << first;
  // The pointer is into `first`, which must stay alive and unchanged until the last row has run.
  failing_name = first.c_str();
  attribute_map without_first = all;
  without_first.erase(first);
  struct row {
    const char* what;
    os_calls calls;
    attribute_map want;
  } rows[] = {
      {"none fails", os_defaults(), all},
      {"a read fails",
       [] {
         // Each row starts from the real calls and replaces one, so a difference in the result
         // comes from that call alone.
         os_calls c = os_defaults();
         c.get_xattr = get_fails_for_one;
         return c;
       }(),
       without_first},
      {"a write is refused",
       [] {
         os_calls c = os_defaults();
         c.set_xattr = set_refused_for_one;
         return c;
       }(),
       without_first},
      {"the list fails",
       [] {
         os_calls c = os_defaults();
         c.list_xattrs = list_fails;
         return c;
       }(),
       {}},
  };
  for (const row& r : rows) {
    // The target is made anew for each row and unlinked at its end, so attributes left by one row
    // cannot satisfy the next.
    write_file(tmp / "to", "");
    int from = ::open((tmp / "from").c_str(), O_RDONLY | O_CLOEXEC);
    int to = ::open((tmp / "to").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    copy_extended_attributes(r.calls, from, to);
    ::close(from);
    ::close(to);
    EXPECT_EQ(user_attributes(tmp / "to"), r.want) << r.what;
    ::unlink((tmp / "to").c_str());
  }
}
