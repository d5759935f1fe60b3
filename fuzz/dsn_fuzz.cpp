// Fuzz target: data-source names and their options through SQLiteDriver::Open.
//
// Every input is a data-source name. Open must either give a working
// connection (it answers a query, its transaction statement is one of the
// three, it closes cleanly and closes again harmlessly) or fail with a
// non-empty error; nothing may crash or leak, and the connect hook runs
// exactly when the open gets that far.
//
// The target works in a temporary directory of its own (it changes into it
// at start-up and removes whatever an input created after each run). Names
// that could reach a file outside it are skipped here, in the target: a path
// separator or a percent escape in the name part, ".." anywhere, or the
// engine's own URI option "modeof", which names a second file (and which the
// engine's 3.40 release leaks 24 bytes for when it also opens read-only: a
// plain C program shows the same leak). The driver itself is not asked to
// filter anything.
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sqlbridge/sqlite3.hpp>

using namespace sqlbridge;  // NOLINT(google-build-using-namespace): test code

namespace {

std::filesystem::path gDir;

void Check(bool ok, const char* what, std::string_view dsn) {
  if (ok) return;
  std::fprintf(stderr, "dsn fuzz: %s for %.*s\n", what, static_cast<int>(dsn.size()), dsn.data());
  std::abort();
}

// `s` with its %HH escapes decoded, as the engine decodes a URI's options.
std::string Unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the engine could be handed a file name outside the working
// directory for `dsn`.
bool MayEscape(std::string_view dsn) {
  if (dsn.find("..") != std::string_view::npos) return true;
  if (dsn.starts_with("file:") && Unescaped(dsn).find("modeof") != std::string::npos) return true;
  std::size_t q = dsn.find('?');
  // Without an option part (or with "?" first) the whole text is the name.
  std::string_view name = (q == std::string_view::npos || q == 0) ? dsn : dsn.substr(0, q);
  if (dsn.starts_with("file:")) {
    // The engine reads a URI: "/" opens an authority or an absolute path,
    // "%" may decode to either, and "#" ends the path early.
    std::size_t end = dsn.find_first_of("?#");
    name = dsn.substr(0, end);
  }
  return name.find_first_of("/\\%") != std::string_view::npos;
}

void RemoveCreatedFiles() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(gDir, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

void RemoveDir() {
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
}

// libFuzzer reads its corpus directories and writes its artifacts after this
// start-up hook has changed directory: make every relative path among the
// arguments absolute first.
void AbsolutePaths(int argc, char** argv) {
  static std::vector<std::string> keep;
  keep.reserve(static_cast<std::size_t>(argc) * 2);
  const std::filesystem::path cwd = std::filesystem::current_path();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string prefix;
    std::string path = arg;
    if (arg.starts_with("-")) {
      std::size_t eq = arg.find('=');
      if (eq == std::string::npos) continue;
      static const char* const kPathFlags[] = {"-artifact_prefix", "-exact_artifact_path", "-dict", "-seed_inputs",
                                               "-merge_control_file"};
      bool isPath = false;
      for (const char* f : kPathFlags) isPath = isPath || arg.compare(0, eq, f) == 0;
      if (!isPath) continue;
      prefix = arg.substr(0, eq + 1);
      path = arg.substr(eq + 1);
    }
    if (path.empty() || path.front() == '/') continue;
    std::string abs = (cwd / path).string();
    // An artifact prefix names a directory when it ends in "/": keep that.
    if (path.back() == '/' && abs.back() != '/') abs += '/';
    keep.push_back(prefix + abs);
    argv[i] = keep.back().data();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  AbsolutePaths(*argc, *argv);
  char tmpl[] = "/tmp/sqlbridge-dsn-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) {
    std::perror("dsn fuzz: temporary directory");
    std::abort();
  }
  gDir = tmpl;
  std::atexit(RemoveDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dsn(reinterpret_cast<const char*>(data), size);
  if (MayEscape(dsn)) return 0;

  int hookCalls = 0;
  sqlite::SQLiteDriver drv;
  drv.ConnectHook = [&hookCalls](sqlite::SQLiteConn& c) -> base::Status {
    ++hookCalls;
    if (c.db == nullptr) return base::Fail(base::New("hook got a connection without a handle"));
    return {};
  };

  {
    auto opened = drv.Open(dsn);
    if (!opened) {
      Check(!opened.error().text().empty(), "failed open with an empty error", dsn);
      Check(hookCalls <= 1, "hook ran more than once", dsn);
    } else {
      Check(hookCalls == 1, "open succeeded without running the hook once", dsn);
      auto conn = std::dynamic_pointer_cast<sqlite::SQLiteConn>(*opened);
      Check(conn != nullptr && conn->db != nullptr, "open gave no engine connection", dsn);
      Check(conn->txlock == "BEGIN" || conn->txlock == "BEGIN IMMEDIATE" || conn->txlock == "BEGIN EXCLUSIVE",
            "unexpected txlock", dsn);
      Check(conn->AutoCommit(), "new connection is not in autocommit mode", dsn);
      // A read-only or otherwise restricted URI may refuse the query; either
      // way it must answer with a value or an error, not crash.
      if (auto rows = conn->Query("select 1", {}); rows) {
        std::vector<sql::driver::Value> dest((*rows)->Columns().size());
        (void)(*rows)->Next(dest);
        (void)(*rows)->Close();
      }
      Check(conn->Close().has_value(), "close failed", dsn);
      Check(conn->db == nullptr, "closed connection kept its handle", dsn);
      Check(conn->Close().has_value(), "second close failed", dsn);
    }
  }
  RemoveCreatedFiles();
  return 0;
}
