// What the user gives the command line: wrong options, values and files are refused before
// anything is scanned (exit status 2, one line naming what is wrong); failures while running end
// with exit status 1; -o writes where the user expects without replacing what is not a file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/cli_run.hpp"
#include "support/fake_aws.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace scan_input_test {

namespace {

namespace fs = std::filesystem;
using tarnveldo::testing::CliRun;
using tarnveldo::testing::FakeAws;
using tarnveldo::testing::run_program;
using tarnveldo::testing::run_tarnveldo;
using tarnveldo::testing::TempDir;

const std::map<std::string, std::string>& kNoAws = tarnveldo::testing::unreachable_aws_env();

std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        const std::map<std::string, std::string>& extra) {
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

using tarnveldo::testing::read_file;

// `env` for a run as on a file system without fallocate (NFSv3, many FUSE ones): a preloaded
// library makes every form of the call fail with "Operation not supported". The library is
// preloaded from a copy in `folder`, which a command run as another user can read: the build tree
// may sit under a folder only its owner may enter. The sanitizer build's runtime then comes second
// in the list of libraries, which it accepts when told so.
std::map<std::string, std::string> without_fallocate(std::map<std::string, std::string> env, const fs::path& folder) {
  const fs::path copy = folder / "no_fallocate.so";
  if (!fs::exists(copy)) {
    fs::copy_file(TARNVELDO_NO_FALLOCATE_LIBRARY, copy);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  env["LD_PRELOAD"] = copy.string();
  env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  return env;
}

// Whether the preloaded library takes effect: the system's own fallocate tool fails under it.
void expect_fallocate_refused(const fs::path& folder) {
  const CliRun r =
      run_program({"/usr/bin/fallocate", "-l", "4096", (folder / "probe").string()}, without_fallocate({}, folder));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Operation not supported"), std::string::npos) << r.err;
  fs::remove(folder / "probe");
}

}  // namespace

TEST(ScanInput, BadInputIsAUsageErrorNamingWhatIsWrong) {
  TempDir tmp;
  const std::string thresholds_dir = tmp.path().string();
  auto file = [&](const std::string& name, const std::string& text) { return tmp.write(name, text).string(); };
  const std::string config = file("config", "[default]\nregion = us-east-1\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Regions that are no region names would skip every rule and look like a clean account.
      {{"scan", "--region", "us_east_1"}, {}, "--region: 'us_east_1' is not a region name"},
      {{"scan", "--region", "us-east-1 "}, {}, "--region: 'us-east-1 ' is not a region name"},
      {{"scan", "--region", "us-east-1;id"}, {}, "--region: 'us-east-1;id' is not a region name"},
      {{"scan", "--region", ""}, {}, "--region: '' is not a region name"},
      {{"scan", "--estimate-cost", "--region", "US-EAST-1"}, {}, "--region: 'US-EAST-1' is not a region name"},
      {{"scan"}, {{"AWS_REGION", "us_east_1"}}, "the session's region: 'us_east_1' is not a region name"},
      // Files the user named.
      {{"scan", "--thresholds", thresholds_dir}, {}, "--thresholds: " + thresholds_dir + " is a directory"},
      {{"scan", "--thresholds", thresholds_dir + "/none.json"}, {}, "--thresholds: cannot read " + thresholds_dir + "/none.json: No such file"},
      {{"scan", "--thresholds", file("t1.json", R"({"AWS-NOPE-001": {}})")}, {}, "Unknown rule id 'AWS-NOPE-001' in the thresholds"},
      {{"scan", "--thresholds", file("t2.json", R"({"AWS-EC2-001": {"idle_days_threshold": 3}})")}, {},
       "Unknown threshold 'idle_days_threshold' for rule AWS-EC2-001; its thresholds: idle_days"},
      {{"scan", "--thresholds", file("t3.json", R"({"AWS-NGW-001": {"idle_days": 3}})")}, {},
       "Unknown threshold 'idle_days' for rule AWS-NGW-001; it has no thresholds to set"},
      {{"scan", "--thresholds", file("t4.json", R"({"AWS-EC2-001": {"idle_days": "7"}})")}, {},
       "Threshold 'idle_days' for rule AWS-EC2-001 must be a number, got \"7\""},
      {{"scan", "--thresholds", file("t5.json", R"({"AWS-EC2-001": {"idle_days": -1}})")}, {},
       "Threshold 'idle_days' for rule AWS-EC2-001 must be greater than 0, got -1"},
      {{"scan", "--thresholds", file("t6.json", R"({"AWS-EC2-001": 7})")}, {}, "must be an object of threshold keys"},
      {{"scan", "--pricing-snapshot", file("p1.json", R"({"version": 1, "prices": {"nat_gateway": {"us-east-1": 1e400}}})")},
       {}, "--pricing-snapshot: Invalid pricing snapshot " + thresholds_dir + "/p1.json: not valid JSON"},
      {{"scan", "--pricing-snapshot", thresholds_dir + "/none.json"}, {}, "--pricing-snapshot: cannot read"},
      {{"scan", "--profile", "nope"}, {{"AWS_CONFIG_FILE", config}}, "--profile: The config profile (nope) could not be found"},
      {{"scan"}, {{"AWS_CONFIG_FILE", file("bad-config", "[default\nregion=x\n")}}, "Unable to parse"},
      // Retry settings the AWS command line refuses too.
      {{"scan"}, {{"AWS_MAX_ATTEMPTS", "0"}}, "AWS_MAX_ATTEMPTS must be a whole number of at least 1, got \"0\""},
      {{"scan"}, {{"AWS_MAX_ATTEMPTS", "three"}}, "AWS_MAX_ATTEMPTS must be a whole number of at least 1"},
      {{"scan"}, {{"AWS_RETRY_MODE", "fast"}}, "AWS_RETRY_MODE must be one of standard, adaptive or legacy, got \"fast\""},
      // Options that do not go together, or do nothing where given.
      {{"scan", "--rules", "AWS-EC2-001", "--category", "idle"}, {}, "--rules excludes --category"},
      {{"scan", "--accounts", "111111111111"}, {}, "--accounts requires --estimate-cost"},
      {{"scan", "--estimate-cost", "--format", "csv"}, {}, "--format: the plan of --estimate-cost is written as JSON only"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    CliRun r = run_tarnveldo(c.args, with(kNoAws, c.env));
    EXPECT_EQ(r.status, 2) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << "\n" << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
}

TEST(ScanInput, FailuresWhileRunningExitOne) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Half-set keys never fall through to another identity.
      {{{"AWS_SECRET_ACCESS_KEY", ""}}, "Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY"},
      {{{"AWS_ACCESS_KEY_ID", ""}}, "Partial credentials found in env, missing: AWS_ACCESS_KEY_ID"},
      {{}, "Could not connect to the endpoint URL"},
  };
  TempDir tmp;
  const std::string credentials =
      tmp.write("credentials", "[default]\naws_access_key_id = AKIDOTHER\naws_secret_access_key = other\n").string();
  for (const auto& c : cases) {
    CliRun r = run_tarnveldo({"scan", "--rules", "AWS-EC2-001"},
                             with(with(kNoAws, {{"AWS_SHARED_CREDENTIALS_FILE", credentials}}), c.env));
    EXPECT_EQ(r.status, 1) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// A hostile reply fails the rule that read it, cleanly: the results are written and list it.
TEST(ScanInput, ADeeplyNestedReplyFailsTheRuleNotTheProcess) {
  const char* identity = R"(<GetCallerIdentityResponse><GetCallerIdentityResult><Account>123456789012</Account>
<Arn>arn:aws:iam::123456789012:user/t</Arn><UserId>AIDA</UserId></GetCallerIdentityResult></GetCallerIdentityResponse>)";
  std::string nested;
  for (int i = 0; i < 100'000; ++i) nested += "<a>";
  for (int i = 0; i < 100'000; ++i) nested += "</a>";
  struct Case {
    int status;
    std::string body;
  };
  for (const Case& c : {Case{200, "<DescribeInstancesResponse><reservationSet>" + nested + "</reservationSet></DescribeInstancesResponse>"},
                        Case{400, "<Response><Errors>" + nested + "</Errors></Response>"}}) {
    FakeAws fake;
    for (int i = 0; i < 3; ++i) fake.on_xml("GetCallerIdentity", identity);
    fake.on_xml("DescribeInstances", c.body, c.status);
    CliRun r = run_tarnveldo({"scan", "--rules", "AWS-EC2-001"},
                             with(kNoAws, {{"AWS_ENDPOINT_URL", fake.url()}}));
    ASSERT_EQ(r.status, 3) << r.err;
    auto envelope = nlohmann::json::parse(r.out);
    ASSERT_EQ(envelope["failed_rules"].size(), 1u);
    EXPECT_NE(envelope["failed_rules"][0]["error"].get<std::string>().find("XML nested deeper than 200 levels"),
              std::string::npos)
        << envelope["failed_rules"][0]["error"];
  }
}

TEST(ScanInput, EstimateCostWritesTheOutputFile) {
  TempDir tmp;
  const fs::path out = tmp.path() / "plan.json";
  CliRun r = run_tarnveldo({"scan", "--estimate-cost", "-o", out.string()}, kNoAws);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(nlohmann::json::parse(read_file(out))["rehearsal"], true);
}

// -o replaces a regular file at once, keeping its mode and its hard links; it follows a
// symbolic link and writes straight into a FIFO or a device, never replacing them.
TEST(ScanInput, OutputFileKindsAreRespected) {
  TempDir tmp;
  const std::vector<std::string> plan = {"scan", "--estimate-cost", "-o"};
  auto run_to = [&](const fs::path& target) {
    auto args = plan;
    args.push_back(target.string());
    return run_tarnveldo(args, kNoAws);
  };
  auto is_plan = [](const std::string& text) {
    return text.rfind("{\n  \"rehearsal\": true", 0) == 0;
  };

  // A private file stays private; a hard link keeps sharing the new content.
  const fs::path secret = tmp.write("secret.json", "old", 0600);
  const fs::path linked = tmp.path() / "linked.json";
  fs::create_hard_link(secret, linked);
  ASSERT_EQ(run_to(secret).status, 0);
  EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(is_plan(read_file(linked)));
  const fs::path lone = tmp.write("lone.json", "old", 0640);
  ASSERT_EQ(run_to(lone).status, 0);
  EXPECT_EQ(fs::status(lone).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(is_plan(read_file(lone)));

  // A symbolic link is followed: the file it names is written, the link stays a link.
  const fs::path target = tmp.write("target.json", "old");
  const fs::path link = tmp.path() / "link.json";
  fs::create_symlink(target, link);
  ASSERT_EQ(run_to(link).status, 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(is_plan(read_file(target)));
  const fs::path dangling = tmp.path() / "dangling.json";
  fs::create_symlink(tmp.path() / "created.json", dangling);
  ASSERT_EQ(run_to(dangling).status, 0);
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_TRUE(is_plan(read_file(tmp.path() / "created.json")));

  // A FIFO is written into, and stays a FIFO.
  const fs::path fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] { received = read_file(fifo); });
  CliRun r = run_to(fifo);
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(is_plan(received));
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A directory is refused with the system's reason.
  r = run_to(tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not write " + tmp.path().string() + ": Is a directory"), std::string::npos) << r.err;

  // Character devices made here (never the machine's own /dev): one that swallows everything and
  // one that is always full.
  const fs::path null_device = tmp.path() / "null", full_device = tmp.path() / "full";
  if (::mknod(null_device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      ::mknod(full_device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "device nodes cannot be made here (not root)";
  }
  r = run_to(null_device);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_character_file(null_device));
  r = run_to(full_device);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("could not write " + full_device.string() + ": No space left on device"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_character_file(full_device));
}

// Fills the file system holding `filler` up, then frees `pages` of its blocks again.
void leave_free_blocks(const fs::path& filler, long pages) {
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_GE(st.st_size, pages * 4096);
  ASSERT_EQ(::ftruncate(fd, st.st_size - pages * 4096), 0);
  ::close(fd);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(filler.parent_path().c_str(), &vfs), 0);
  ASSERT_EQ(vfs.f_bsize, 4096u);
  ASSERT_EQ(static_cast<long>(vfs.f_bavail), pages);
}

// -o on a small file system with little room left. A plain file is replaced by a file written in
// full beside it; a file with other hard links is rewritten in place only once its new size is
// reserved, also where the file system has no fallocate. A run that finds no room fails with the
// system's reason and leaves the old content in every link, and nothing beside it. Mounting a
// file system takes root.
TEST(ScanInput, OutputFileOnAFullFileSystemKeepsTheOldContent) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir tmp;
  const fs::path plan_file = tmp.path() / "plan.json";
  ASSERT_EQ(run_tarnveldo({"scan", "--estimate-cost", "-o", plan_file.string()}, kNoAws).status, 0);
  const std::string plan = read_file(plan_file);
  const long plan_pages = static_cast<long>((plan.size() + 4095) / 4096);
  ASSERT_GE(plan_pages, 4);

  struct Case {
    const char* what;
    bool hard_linked;
    long free_pages;
    bool written;
    bool no_fallocate = false;
  };
  // The old report takes one block.
  const std::vector<Case> cases = {
      {"plain file, no room for the new content", false, plan_pages / 2, false},
      {"hard-linked file, no room for the new content", true, plan_pages / 2, false},
      {"hard-linked file, one block short", true, plan_pages - 2, false},
      {"plain file, room for the new content", false, plan_pages, true},
      {"hard-linked file, room for the new content", true, plan_pages - 1, true},
      {"hard-linked file without fallocate, no room for the new content", true, plan_pages / 2, false, true},
      {"hard-linked file without fallocate, one block short", true, plan_pages - 2, false, true},
      {"hard-linked file without fallocate, room for the new content", true, plan_pages - 1, true, true},
  };
  expect_fallocate_refused(tmp.path());
  const fs::path small = tmp.path() / "small";
  fs::create_directory(small);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=512k") != 0) {
      GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    }
    struct Unmount {
      const fs::path& at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    const fs::path report = small / "report.json", link = small / "report-link.json";
    // A whole block: the C library's stand-in for a missing fallocate reads old content from
    // that size on, which fails on a file opened for writing only.
    const std::string old = "{\"old\": \"" + std::string(4096 - 12, 'x') + "\"}\n";
    {
      std::ofstream(report) << old;
    }
    if (c.hard_linked) fs::create_hard_link(report, link);
    leave_free_blocks(small / "filler", c.free_pages);
    if (::testing::Test::HasFatalFailure()) return;

    const CliRun r = run_tarnveldo({"scan", "--estimate-cost", "-o", report.string()},
                                   c.no_fallocate ? without_fallocate(kNoAws, tmp.path()) : kNoAws);
    const std::string expected = c.written ? plan : old;
    if (c.written) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Error: could not write " + report.string() + ": No space left on device\n");
    }
    EXPECT_EQ(read_file(report), expected);
    if (c.hard_linked) {
      EXPECT_EQ(read_file(link), expected);
      EXPECT_TRUE(fs::equivalent(report, link));
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(small)) ++entries;
    EXPECT_EQ(entries, c.hard_linked ? 3u : 2u);  // the report, its link, the filler: nothing beside
  }
}

// -o as an unprivileged user in a folder anyone may write: a file the user may not write (another
// user's read-only file, or the user's own read-only one) is refused like a shell redirect would
// refuse it, and left as it was; a file the user may write is still replaced at once. Changing
// user takes root, so the test runs only as root.
TEST(ScanInput, OutputFileThatTheUserMayNotWriteIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the command as another user needs root";
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path shared = tmp.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);  // world-writable, no sticky bit
  struct Case {
    std::string name;
    uid_t owner;  // 0: root, else nobody
    unsigned mode;
    bool replaced;
  };
  const uid_t nobody = 65534;
  const std::vector<Case> cases = {
      {"root's read-only file", 0, 0444, false},
      {"root's file, writable by all", 0, 0666, true},
      {"nobody's read-only file", nobody, 0444, false},
      {"nobody's own file", nobody, 0644, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path report = shared / ("report" + std::to_string(++n) + ".json");
    {
      std::ofstream(report) << "old";
    }
    ASSERT_EQ(::chown(report.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(report.c_str(), c.mode), 0);
    CliRun r = run_program({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                            TARNVELDO_CLI_PATH, "scan", "--estimate-cost", "-o", report.string()},
                           kNoAws);
    struct stat st {};
    ASSERT_EQ(::stat(report.c_str(), &st), 0) << c.name;
    if (c.replaced) {
      EXPECT_EQ(r.status, 0) << c.name << r.err;
      EXPECT_EQ(read_file(report).rfind("{\n  \"rehearsal\": true", 0), 0u) << c.name;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
      // The file keeps its owner and group, as with a shell redirect.
      EXPECT_EQ(st.st_uid, c.owner) << c.name;
      EXPECT_EQ(st.st_gid, c.owner) << c.name;
    } else {
      EXPECT_EQ(r.status, 1) << c.name << r.err;
      EXPECT_EQ(r.err, "Error: could not write " + report.string() + ": Permission denied\n") << c.name;
      EXPECT_EQ(read_file(report), "old") << c.name;
      EXPECT_EQ(st.st_uid, c.owner) << c.name;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << c.name;
    }
  }
  // Nothing is left beside the targets.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(shared)) ++entries;
  EXPECT_EQ(entries, cases.size());
}

// -o where the file system has no fallocate: a file rewritten in place (one with other hard links,
// or another user's file the caller may write, even one it may not read) still takes the new
// content whole over old content of several blocks, and keeps its links, owner, group and mode.
// Running the command as another user takes root; those cases are left out otherwise.
TEST(ScanInput, OutputFileIsWrittenWhereTheFileSystemHasNoFallocate) {
  TempDir tmp;
  expect_fallocate_refused(tmp.path());
  const fs::path plan_file = tmp.path() / "plan.json";
  ASSERT_EQ(run_tarnveldo({"scan", "--estimate-cost", "-o", plan_file.string()}, kNoAws).status, 0);
  const std::string plan = read_file(plan_file);
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path shared = tmp.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all);

  const uid_t nobody = 65534;
  struct Case {
    std::string name;
    bool as_nobody;  // else as this process's user, the file's owner
    uid_t owner;     // of a file written by nobody
    unsigned mode;
    bool hard_linked;
    std::size_t old_size;
  };
  const std::vector<Case> cases = {
      {"plain file", false, 0, 0640, false, 8192},
      {"hard-linked file", false, 0, 0640, true, 8192},
      {"hard-linked file longer than the new content", false, 0, 0600, true, plan.size() + 8192},
      {"another user's file, writable by all", true, 0, 0666, false, 8192},
      {"another user's file, writable but not readable by others", true, 0, 0662, false, 8192},
      {"nobody's own hard-linked file, writable but not readable", true, nobody, 0222, true, 8192},
  };
  bool left_out = false;
  int n = 0;
  std::size_t expected_entries = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && ::geteuid() != 0) {
      left_out = true;
      continue;
    }
    const fs::path report = shared / ("report" + std::to_string(++n) + ".json");
    const fs::path link = shared / ("report" + std::to_string(n) + "-link.json");
    {
      std::ofstream(report) << std::string(c.old_size, 'o');
    }
    const uid_t owner = c.as_nobody ? c.owner : ::geteuid();
    const gid_t group = c.as_nobody ? static_cast<gid_t>(c.owner) : ::getegid();
    ASSERT_EQ(::chown(report.c_str(), owner, group), 0);
    ASSERT_EQ(::chmod(report.c_str(), c.mode), 0);
    if (c.hard_linked) fs::create_hard_link(report, link);
    expected_entries += c.hard_linked ? 2 : 1;
    std::vector<std::string> argv = {TARNVELDO_CLI_PATH, "scan", "--estimate-cost", "-o", report.string()};
    if (c.as_nobody) {
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    const CliRun r = run_program(argv, without_fallocate(kNoAws, tmp.path()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(report) == plan);
    struct stat st {};
    ASSERT_EQ(::stat(report.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.hard_linked) {
      EXPECT_EQ(st.st_nlink, 2u);
      EXPECT_TRUE(fs::equivalent(report, link));
      EXPECT_TRUE(read_file(link) == plan);
    }
  }
  // Nothing is left beside the targets.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(shared)) ++entries;
  EXPECT_EQ(entries, expected_entries);
  if (left_out) GTEST_SKIP() << "running the command as another user needs root: those cases were left out";
}

}  // namespace scan_input_test
