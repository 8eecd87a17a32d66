/*
 * Names, creates, keeps or discards the temporary files that writes go through. A name is ".tmp",
 * six random letters or digits, then a tag of pid, host and pid namespace. parse_tag splits that
 * tag back out, so is_abandoned_temp_file can check whether the writing process still exists on
 * this host and in this namespace. TempFile::create draws names until an exclusive open succeeds.
 * persist renames the file onto its target and clears path_, so the destructor then unlinks
 * nothing.
 */
#include "storage/temp_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <random>
#include <csignal>
#include <sys/random.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tarnwick {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomChars = 6;
// Caps create's name draws at 2^31 before it reports too many temporary files.
constexpr std::uint64_t kMaxAttempts = std::uint64_t{1} << 31;

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  // getrandom returns -1 or a short count on failure, so only a full 8-byte read is used as the
  // seed.
  if (::getrandom(&seed, sizeof seed, 0) == static_cast<ssize_t>(sizeof seed)) return seed;
  // Uniqueness never rests on the seed (creation is exclusive), so a weak
  // one only costs retries.
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
         std::hash<std::thread::id>{}(std::this_thread::get_id());
}

Result<std::string> absolute_dir(const std::string& dir) {
  // A relative dir is made absolute so the kept path_ still names the same file at unlink or
  // rename time, even if the current directory changes.
  if (dir.starts_with('/')) return dir;
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return Err(TarnwickError::io(errno));
  std::string absolute = join_path(cwd, dir);
  ::free(cwd);
  return absolute;
}

bool is_alnum(char c) { return kAlphabet.find(c) != std::string_view::npos; }

// Where a process id means something: the host name (letters, digits and
// '-' only, so the tag splits on '.') and the pid namespace, which tells
// containers that share a host name apart. Fixed for the process's life.
struct Place {
  std::string host;
  std::string pid_namespace;
};

const Place& this_place() {
  static const Place place = [] {
    Place p;
    char host[256] = {};
    // Passing size - 1 into a zeroed buffer keeps a terminator even if a long name is truncated.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    for (const char* c = host; *c != '\0' && p.host.size() < 64; ++c) {
      // Any other character becomes '-', so "build.lab" gives "build-lab". No dot enters the host,
      // so the tag splits into exactly three fields.
      p.host.push_back(is_alnum(*c) || *c == '-' ? *c : '-');
    }
    if (p.host.empty()) p.host = "unknown";
    struct stat st;
    char hex[32];
    // Without /proc the namespace becomes "0", which is_abandoned_temp_file treats as unknown.
    const auto inode = ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0ULL;
    std::snprintf(hex, sizeof hex, "%llx", inode);
    p.pid_namespace = hex;
    return p;
  }();
  return place;
}

// The writer a tagged name carries.
struct Writer {
  long long pid = 0;
  std::string_view host;
  std::string_view pid_namespace;
};

// The tag of a name whose ".tmp" and random characters are already checked;
// none for an untagged name, or a tag that does not parse.
std::optional<Writer> parse_tag(std::string_view tag) {
  if (!tag.starts_with('.')) return std::nullopt;
  tag.remove_prefix(1);
  const std::size_t first = tag.find('.');
  const std::size_t last = tag.rfind('.');
  // For ".4121.node-7.f0" the prefix is dropped, then first = 4 and last = 11. first == last means
  // only one dot; first == 0 means the pid is empty.
  if (first == std::string_view::npos || first == last || first == 0) return std::nullopt;
  Writer writer;
  for (const char c : tag.substr(0, first)) {
    // The cap is tested before each multiply, so the pid cannot overflow long long.
    if (c < '0' || c > '9' || writer.pid > (1LL << 40)) return std::nullopt;
    writer.pid = writer.pid * 10 + (c - '0');
  }
  writer.host = tag.substr(first + 1, last - first - 1);
  writer.pid_namespace = tag.substr(last + 1);
  if (writer.host.empty() || writer.pid_namespace.empty()) return std::nullopt;
  return writer;
}

}  // namespace

std::string writer_tag() {
  const Place& place = this_place();
  return std::to_string(::getpid()) + "." + place.host + "." + place.pid_namespace;
}

std::string temp_file_name() {
  // Each thread has its own generator, seeded once, so no lock is needed.
  thread_local std::mt19937_64 generator(random_seed());
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(kTempFilePrefix);
  for (std::size_t i = 0; i < kRandomChars; ++i) name += kAlphabet[pick(generator)];
  return name + "." + writer_tag();
}

std::string_view writer_tag_of(std::string_view key) {
  if (!is_temp_file_name(key)) return {};
  // When key has no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole key is the name.
  const std::string_view name = key.substr(key.rfind('/') + 1);
  const std::size_t fixed = kTempFilePrefix.size() + kRandomChars;
  // fixed is 4 + 6 = 10. For ".tmpAb3xYz.4121.node-7.f0" the substring from 11 skips the
  // separating dot and returns "4121.node-7.f0".
  return name.size() > fixed ? name.substr(fixed + 1) : std::string_view{};
}

bool is_temp_file_name(std::string_view key) {
  const std::string_view name = key.substr(key.rfind('/') + 1);
  const std::size_t fixed = kTempFilePrefix.size() + kRandomChars;
  if (name.size() < fixed || !name.starts_with(kTempFilePrefix) ||
      !std::ranges::all_of(name.substr(kTempFilePrefix.size(), kRandomChars), is_alnum)) {
    return false;
  }
  // A name of exactly fixed length is the untagged form and is accepted without a tag.
  return name.size() == fixed || parse_tag(name.substr(fixed)).has_value();
}

bool is_abandoned_temp_file(std::string_view key, std::optional<std::int64_t> modified_seconds_ago) {
  // Age alone decides first, whatever host or namespace wrote the file.
  if (modified_seconds_ago && *modified_seconds_ago > kAbandonedTempFileSeconds) return true;
  const std::string_view name = key.substr(key.rfind('/') + 1);
  const std::size_t fixed = kTempFilePrefix.size() + kRandomChars;
  if (name.size() <= fixed) return false;
  const std::optional<Writer> writer = parse_tag(name.substr(fixed));
  const Place& place = this_place();
  if (!writer || writer->host != place.host || writer->pid_namespace != place.pid_namespace ||
      place.pid_namespace == "0" || writer->pid <= 0) {
    return false;
  }
  // Only a process that does not exist is gone; one we may not signal
  // (another user's) is alive.
  return ::kill(static_cast<pid_t>(writer->pid), 0) != 0 && errno == ESRCH;
}

Result<TempFile> TempFile::create(const std::string& dir) {
  TRY(const std::string base, absolute_dir(dir));
  for (std::uint64_t attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string path = join_path(base, temp_file_name());
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() >= 0) return TempFile(std::move(fd), std::move(path));
    const int error = errno;
    // EADDRINUSE is treated like EEXIST, so another name is drawn.
    if (error == EEXIST || error == EADDRINUSE) continue;
    return Err(TarnwickError::io(error, TarnwickError::io(error).text() + " at path " +
                                            quoted_path(path)));
  }
  return Err(TarnwickError::io(EEXIST, "too many temporary files exist at path " + quoted_path(dir)));
}

TempFile::~TempFile() {
  // path_ is empty after any persist attempt, so only an unpersisted file is removed here.
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<void> TempFile::persist(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(path_.c_str());
    path_.clear();
    return Err(TarnwickError::storage("Failed to persist " + target +
                                      ": failed to persist temporary file: " +
                                      TarnwickError::io(error).text()));
  }
  path_.clear();
  return {};
}

}  // namespace tarnwick
