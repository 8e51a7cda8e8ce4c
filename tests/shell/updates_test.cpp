#include <elf.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "archive_support.h"
#include "common/programs.h"
#include "common/stand_in/programs.h"
#include "files_support.h"
#include "platform/app_bundle.h"
#include "platform/linux/stand_in/app_bundle.h"
#include "platform/linux/trusted_file.h"
#include "platform/run.h"
#include "shell/minisign.h"
#include "shell/states.h"
#include "shell/update_archive.h"
#include "shell/updates.h"
#include "support.h"
#include "util/base64.h"

using namespace std::chrono_literals;
using archive_support::Entry;
using archive_support::make_archive;
using files_support::read_file;
using files_support::TempDir;
using files_support::write_file;
namespace fs = std::filesystem;

namespace {

// A plain tar written by hand: a hard link may carry data here (a pax header
// before it says so), which the library's writer never produces.
std::string raw_tar(const std::vector<Entry>& entries) {
  // Builds one 512-byte ustar header: each field has a fixed offset, and numbers are written as
  // octal text.
  const auto header = [](const std::string& name, char type, size_t size, const std::string& link, unsigned mode) {
    std::string h(512, '\0');
    const auto put = [&](size_t at, size_t width, const std::string& text) {
      // Replaces as many bytes as it writes, so the header stays 512 bytes long. Text longer than
      // its field is cut.
      h.replace(at, std::min(width, text.size()), text.substr(0, width));
    };
    const auto octal = [](size_t width, unsigned long long v) {
      char buf[32];
      // One digit fewer than the field is wide, so that the zero byte already there ends it:
      // octal(8, 0644) gives "0000644".
      std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
      return std::string(buf);
    };
    put(0, 100, name);
    put(100, 8, octal(8, mode));
    put(108, 8, octal(8, 0));
    put(116, 8, octal(8, 0));
    put(124, 12, octal(12, size));
    put(136, 12, octal(12, 1700000000));
    // The checksum counts its own field as eight spaces, so they have to be in place before the
    // sum is taken.
    put(148, 8, std::string(8, ' '));
    h[156] = type;
    put(157, 100, link);
    put(257, 6, std::string("ustar\0", 6));
    put(263, 2, "00");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    // Six octal digits and a zero byte; the eighth byte keeps one of the spaces put there before.
    put(148, 8, octal(7, sum) + std::string(1, '\0'));
    return h;
  };
  const auto padded = [](std::string data) {
    // Rounds up to whole blocks of 512: 0 bytes stay 0, 1 becomes 512, 512 stays 512 and 513
    // becomes 1024.
    data.resize((data.size() + 511) / 512 * 512, '\0');
    return data;
  };
  std::string out;
  for (const auto& e : entries) {
    const char type = e.kind == 'd' ? '5' : e.kind == 'l' ? '2' : e.kind == 'h' ? '1' : '0';
    if (e.kind == 'h') {
      // A pax record begins with its own length, that number included: 3 for "23 ", 8 for
      // "comment=", 11 for the text and 1 for the newline make 23. Change the text and the number
      // must change with it.
      const std::string record = "23 comment=hard linked\n";
      out += header("PaxHeader", 'x', record.size(), "", 0644) + padded(record);
    }
    // Folders and symbolic links must announce size 0, since no data block follows them; with
    // another size a reader would take the next header for data.
    const bool data = e.kind == 'f' || e.kind == 'h';
    out += header(e.path, type, data ? e.content.size() : 0, e.link, e.mode);
    if (data) out += padded(e.content);
  }
  // Two blocks of zeros end a tar.
  return out + std::string(1024, '\0');
}

// The build the new version's files come from.
constexpr const char* kNewBuild = "1.2.0-new";

// `text` in a file as the build `build` makes it, as far as the updater
// reads one: an ELF file whose section ".velk_build" names the build (none
// when `build` is empty).
std::string built(const std::string& text, const std::string& build = kNewBuild) {
  // The length is given because the text starts with a zero byte, where a plain C string would
  // end. Offset 0 is the empty name, 1 is ".shstrtab", and 11, the size so far, is where
  // ".velk_build" will start.
  std::string names("\0.shstrtab\0", 11);
  const size_t note_name = names.size();
  names += std::string(".velk_build") + '\0';
  const std::string note = build + '\0';
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_shentsize = sizeof(Elf64_Shdr);
  // With no build to name, the table stops before the third section. The note's single zero byte
  // is still in the file, but no section header points at it.
  header.e_shnum = build.empty() ? 2 : 3;
  header.e_shstrndx = 1;
  // Entry 0 stays all zeros, as ELF wants of the first section header; the name table is 1 and the
  // build note is 2.
  Elf64_Shdr sections[3]{};
  sections[1].sh_name = 1;
  sections[1].sh_type = SHT_STRTAB;
  sections[1].sh_offset = sizeof(Elf64_Ehdr);
  sections[1].sh_size = names.size();
  sections[2].sh_name = static_cast<Elf64_Word>(note_name);
  sections[2].sh_type = SHT_PROGBITS;
  sections[2].sh_offset = sizeof(Elf64_Ehdr) + names.size();
  sections[2].sh_size = note.size();
  // The offsets depend on the order in which `out` is joined: header, names, note, text, section
  // table. For "new program" of build "1.2.0-new" the names start at 64, the note at 64 + 23 = 87,
  // the text at 87 + 10 = 97 and the table at 97 + 11 = 108.
  header.e_shoff = sizeof(Elf64_Ehdr) + names.size() + note.size() + text.size();
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out += names + note + text;
  out.append(reinterpret_cast<const char*>(sections), header.e_shnum * sizeof(Elf64_Shdr));
  return out;
}

// What every bundle's resources/ holds: the files the program opens and
// runs besides itself, all but `left_out`, of the build `build`.
std::vector<Entry> own_files(const std::string& left_out = "", const std::string& build = kNewBuild) {
  std::vector<Entry> files;
  for (const auto name : platform::kBundleResourceFiles) {
    if (name == left_out) continue;
    // These are run and need the execute bit; the others, velk-mac-audio.so among them, get 0644.
    const bool program = name == "velk-mac" || name == "velk-mdfind" || name == "velk-recognize";
    files.push_back(
        {"Velk/resources/" + std::string(name), 'f', built(std::string(name), build), program ? 0755u : 0644u});
  }
  return files;
}

// Entries that the updater accepts as a whole bundle. `program` becomes part of Velk/velk, so a
// test can tell which install put the file there. The link resources/lib leads to res beside it
// and so stays inside.
std::vector<Entry> good_bundle(const std::string& program = "new program") {
  std::vector<Entry> entries = {{"Velk", 'd', "", 0755},
                                {"Velk/velk", 'f', built(program), 0755},
                                {"Velk/velk-bundle", 'f', "new marker"},
                                {"Velk/resources", 'd', "", 0755},
                                {"Velk/resources/res", 'd', "", 0755},
                                {"Velk/resources/res/notes.txt", 'f', "notes"},
                                {"Velk/resources/lib", 'l', "", 0777, "res"}};
  for (auto& file : own_files()) entries.push_back(std::move(file));
  return entries;
}

// A bundle whose own files are `files`.
std::vector<Entry> bundle_with(std::vector<Entry> files) {
  // Leaves out the res folder and the link of good_bundle(), which the updater does not ask for,
  // so that a case turns on `files` alone.
  std::vector<Entry> entries = {{"Velk", 'd', "", 0755},
                                {"Velk/velk", 'f', built("new program"), 0755},
                                {"Velk/velk-bundle", 'f', "new marker"},
                                {"Velk/resources", 'd', "", 0755}};
  for (auto& file : files) entries.push_back(std::move(file));
  return entries;
}

// Throws instead of asserting, because signature() returns a value and gtest's ASSERT macros work
// only in functions that return void. The message carries the program's own error output if it
// ran, and the reason it could not be run if it did not.
void must_run(const std::string& program, const std::vector<std::string>& args) {
  auto ran = actions::run(program, args, 60s);
  if (!ran.ok() || !ran.value().ok) {
    throw std::runtime_error(program + " failed: " + (ran.ok() ? ran.value().err : ran.error()));
  }
}

// What the suite shares: two minisign key pairs, a certificate only the
// tests trust, and an HTTPS feed on 127.0.0.1 whose answers each test sets.
struct Feed {
  std::unique_ptr<TempDir> dir;
  std::string good_pub, other_pub;  // key files
  fs::path cert, key;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // Guards the fields from here down to hold_manifest: the server's threads read them while a test
  // writes them. manifest_cv is waited on with this lock.
  std::mutex mu;
  std::string manifest;
  std::map<std::string, std::string> archives;  // path -> bytes
  std::map<std::string, int> downloads;
  // The second number is the highest the first has reached. It stays at 1 as long as checks take
  // turns, and it keeps its value until a test sets it back.
  int manifest_in_flight = 0, manifest_most_in_flight = 0;
  std::chrono::milliseconds manifest_delay{0};
  // While set, manifest requests wait (at most a minute) until it is cleared.
  bool hold_manifest = false;
  std::condition_variable manifest_cv;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

  // The archive signed with a key ("good" or "other"), legacy or prehashed.
  std::string signature(const std::string& archive, const std::string& with = "good", bool legacy = false) {
    // The file names in `dir` are fixed, so each call overwrites the last one's files, and two
    // signatures must not be made at the same time.
    const fs::path file = *dir / "to-sign.tar.gz";
    write_file(file, archive);
    std::vector<std::string> args = {"-S",          "-s", (*dir / (with + ".sec")).string(), "-m",
                                     file.string(), "-x", (*dir / "sig").string(),           "-t",
                                     "Velk release"};
    // Goes in right behind "-S" and makes minisign sign the file itself rather than its hash.
    if (legacy) args.insert(args.begin() + 1, "-l");
    must_run("/usr/bin/minisign", args);
    return read_file(*dir / "sig");
  }

  // The signature is the whole minisign file, comment lines included, in base64. use_feed() hands
  // over the public key file in the same form.
  std::string manifest_for(const std::string& version, const std::string& archive_path, const std::string& sig) {
    return tk::Json{{"version", version},
                    {"notes", "Faster and calmer"},
                    {"pub_date", "2025-05-01T10:00:00Z"},
                    {"url", url(archive_path)},
                    {"signature", velk::base64(sig)}}
        .dump();
  }

  // Offers `version` as a correctly signed archive of these entries.
  void offer(const std::string& version, const std::vector<Entry>& entries, bool legacy = false) {
    const std::string archive = make_archive(entries);
    // The version is part of the path, which is how the fixture's downloads() counts by version.
    const std::string path = "/a/" + version + ".tar.gz";
    std::lock_guard lock(mu);
    archives[path] = archive;
    // Both helpers run with mu held and take no lock of their own. They have to stay that way, as
    // a std::mutex cannot be locked twice by one thread.
    manifest = manifest_for(version, path, signature(archive, "good", legacy));
  }

  // Makes fresh keys and a fresh certificate, adds the routes, binds and then listens on a thread.
  // Each start() needs its stop() before the next one: assigning over a thread that has not been
  // joined ends the program.
  void start() {
    dir = std::make_unique<TempDir>("velk-feed");
    for (const char* name : {"good", "other"}) {
      // -W makes a secret key without a password, so signing does not stop to ask for one.
      must_run("/usr/bin/minisign", {"-G", "-W", "-p", (*dir / (std::string(name) + ".pub")).string(), "-s",
                                     (*dir / (std::string(name) + ".sec")).string()});
    }
    good_pub = read_file(*dir / "good.pub");
    other_pub = read_file(*dir / "other.pub");
    cert = *dir / "cert.pem";
    key = *dir / "key.pem";
    // The address has to be in subjectAltName as an IP entry, because a TLS client holds the
    // address in the URL against that.
    must_run("/usr/bin/openssl",
             {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days",
              "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    // Counts itself in, sleeps for manifest_delay, waits while hold_manifest is set, answers and
    // counts itself out. mu is free during both waits; otherwise a test could not change the
    // manifest or lift the hold while a request is here.
    server->Get("/mac/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::chrono::milliseconds delay;
      std::string text;
      {
        std::lock_guard lock(mu);
        // The request counts itself before comparing: one alone gives max(0, 1) = 1, and a second
        // that overlaps it gives 2.
        manifest_most_in_flight = std::max(manifest_most_in_flight, ++manifest_in_flight);
        delay = manifest_delay;
        text = manifest;
      }
      // Wakes a test that waits for manifest_in_flight to rise. Held requests wait on the same
      // variable for another condition, so it has to be notify_all.
      manifest_cv.notify_all();
      std::this_thread::sleep_for(delay);
      {
        std::unique_lock lock(mu);
        manifest_cv.wait_for(lock, 60s, [&] { return !hold_manifest; });
        // Read again after the wait, so a held request answers with the manifest as it is now and
        // not as it was on arrival.
        text = manifest;
      }
      res.set_content(text, "application/json");
      std::lock_guard lock(mu);
      --manifest_in_flight;
    });
    server->Get(R"(/a/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      auto it = archives.find(req.path);
      if (it == archives.end()) {
        res.status = 404;
        return;
      }
      // Counted after the lookup, so that a 404 is no download.
      ++downloads[req.path];
      res.set_content(it->second, "application/gzip");
    });
    // Leads from HTTPS to plain HTTP. The port is read when a request comes, by which time start()
    // has set it.
    server->Get("/plain-redirect", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(port) + "/a/1.3.0.tar.gz");
    });
    // Silent for 2.5 s, longer than the 1 s of low speed that use_feed() allows, so the client
    // gives up first.
    server->Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(2500ms);
      res.set_content("late", "application/gzip");
    });
    // Steady and fast, but without end for 5 s.
    server->Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      // `until` is captured by value because the provider runs after this handler has returned.
      res.set_chunked_content_provider("application/gzip", [until](size_t, httplib::DataSink& sink) {
        if (std::chrono::steady_clock::now() > until) {
          sink.done();
          return true;
        }
        // At most 2000 bytes every 20 ms, or 100,000 a second, is far above the floor of 100 bytes
        // that use_feed() sets. The speed limit therefore does not end this transfer, and
        // transfer_limit has to.
        std::this_thread::sleep_for(20ms);
        const std::string part(2000, 'x');
        return sink.write(part.data(), part.size());
      });
    });
    server->Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
      // Announces 100,000 bytes and sends 1000. The second call comes with offset 1000 and ends
      // the answer there.
      res.set_content_provider(100000, "application/gzip", [](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;  // the connection closes short of what was announced
        const std::string part(1000, 'x');
        sink.write(part.data(), part.size());
        return true;
      });
    });
    // The system picks a free port, which has to be known before url() can name an address.
    port = server->bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait for the loop.
    thread = std::thread([this] { server->listen_after_bind(); });
  }

  // The order matters: stop() ends the listening loop, join() waits for the thread that runs it,
  // and then the server it was using may go. The Feed itself remains and can be started again.
  void stop() {
    server->stop();
    thread.join();
    server.reset();
    dir.reset();
  }
};

// Made on first use and never deleted, so no destructor runs at exit. The Minisign test and the
// Updates suite use the same object, each with its own start() and stop().
Feed& feed() {
  static auto* f = new Feed;
  return *f;
}

// Every test has its own folder, old bundle and app, but the suite shares one feed. SetUp()
// therefore resets the download counts, the delay and the hold, while the manifest and archives of
// earlier tests remain: offer an update before checking for one.
struct Updates : ::testing::Test {
  static void SetUpTestSuite() { feed().start(); }
  static void TearDownTestSuite() { feed().stop(); }

  TempDir tmp{"velk-updates"};
  // Built from tmp, which has to be declared before it.
  fs::path bundle = tmp / "apps" / "Velk";
  testing_support::HeadlessApp shell = testing_support::make_shell_app();
  tk::App& app = *shell.app;
  std::unique_ptr<updater::ScopedFeed> scoped;

  void SetUp() override {
    write_file(bundle / "velk", "old program", fs::perms(0755));
    write_file(bundle / "velk-bundle", "old marker");
    // The updater finds its bundle from the path of the running program, so this makes it see the
    // old bundle instead of the folder the tests run from.
    platform::stand_in::set_running_executable(bundle / "velk");
    use_feed({});
    std::lock_guard lock(feed().mu);
    feed().downloads.clear();
    feed().manifest_delay = 0ms;
    feed().hold_manifest = false;
  }

  // Installs a new Feed with short limits, then lets `change` adjust it. Each call starts from the
  // same values, so one case's limits do not reach the next; an empty function leaves them as they
  // are.
  void use_feed(std::function<void(updater::Feed&)> change) {
    updater::Feed f;
    f.endpoint = feed().url("/mac/latest.json");
    f.pubkey = velk::base64(feed().good_pub);
    f.ca_file = feed().cert.string();
    f.low_speed_bytes = 100;
    f.low_speed_time = 1s;
    f.connect_limit = 2s;
    if (change) change(f);
    // Ends the old scope first. The assignment alone would construct the new ScopedFeed before it
    // destroyed the old one, and whatever the old one does at its end would then come last.
    scoped.reset();
    scoped = std::make_unique<updater::ScopedFeed>(f);
  }

  std::shared_ptr<shell::Updates> state() { return app.state<shell::Updates>(); }
  // Takes the state's lock itself, so call it without holding that lock.
  std::optional<std::string> ready_version() {
    std::lock_guard lock(state()->mu);
    if (!state()->ready) return std::nullopt;
    return state()->ready->release.version;
  }
  // Two files in one text, so a bundle that was replaced by half shows up in the comparison as
  // well.
  std::string bundle_state() { return read_file(bundle / "velk") + "|" + read_file(bundle / "velk-bundle"); }
  int downloads(const std::string& version) {
    std::lock_guard lock(feed().mu);
    // A path that was not fetched has no entry yet and reads as 0.
    return feed().downloads["/a/" + version + ".tar.gz"];
  }
  // Names come in whatever order the file system gives, so sort them before comparing more than
  // one.
  std::vector<std::string> beside_bundle() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bundle.parent_path())) names.push_back(e.path().filename());
    return names;
  }
};

// The answer expected of update_check, with the notes and date that manifest_for() writes. A null
// ready_version means that no update waits and gives "ready": null.
tk::Json news(const char* ready_version, const char* place) {
  tk::Json ready = nullptr;
  if (ready_version)
    ready = {{"version", ready_version}, {"notes", "Faster and calmer"}, {"date", "2025-05-01T10:00:00Z"}};
  return {{"current", "0.0.0"}, {"ready", ready}, {"place", place}};
}

}  // namespace

TEST(Minisign, ChecksKeyIdSignatureAndTrustedComment) {
  // Not an Updates test, so that suite's set-up does not run for it: it starts the feed itself,
  // for the keys and the signing.
  feed().start();
  const std::string data = "the archive bytes";
  auto key = minisign::public_key(feed().good_pub);
  ASSERT_TRUE(key.ok()) << key.error();
  auto other = minisign::public_key(feed().other_pub);
  ASSERT_TRUE(other.ok());

  const std::string prehashed = feed().signature(data);
  const std::string legacy = feed().signature(data, "good", true);
  // The line is base64 that begins with the two letters of the algorithm, and two base64
  // characters hold their first 12 bits. "ED" is 45 44 in hex, which gives 17 and 20, "RU"; "Ed"
  // is 45 64, which gives 17 and 22, "RW".
  EXPECT_EQ(prehashed.substr(prehashed.find('\n') + 1, 2), "RU") << "\"ED\": over the BLAKE2b-512 hash";
  EXPECT_EQ(legacy.substr(legacy.find('\n') + 1, 2), "RW") << "\"Ed\": over the file";
  std::string tampered_comment = prehashed;
  // Alters the comment alone, at the same length. The archive's signature still holds, so what
  // fails has to be the check on the comment.
  tampered_comment.replace(tampered_comment.find("Velk release"), 12, "Velk relea5e");

  struct Case {
    std::string signature, data, error;  // error empty: holds
  } cases[] = {
      {prehashed, data, ""},
      {legacy, data, ""},
      {prehashed, data + "!", "the update's signature does not match its archive"},
      {legacy, "The archive bytes", "the update's signature does not match its archive"},
      {tampered_comment, data, "the update's trusted comment does not match its signature"},
      {feed().signature(data, "other"), data,
       "the update is signed with key " + minisign::key_id_text(other.value().id) + ", not with the updater's key " +
           minisign::key_id_text(key.value().id)},
      {"untrusted comment: x\nnot base64\n", data, "the update's signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = minisign::verify(key.value(), c.signature, c.data);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
    if (r.ok()) {
      // verify() answers with the trusted comment, here the text that signature() passes with -t.
      EXPECT_EQ(r.value(), "Velk release");
    }
  }
  // The key file's first line ends in the key id, so the last word of that line is what
  // key_id_text() has to give.
  const std::string first_line = feed().good_pub.substr(0, feed().good_pub.find('\n'));
  EXPECT_EQ(minisign::key_id_text(key.value().id), first_line.substr(first_line.rfind(' ') + 1))
      << "as the key file names it";
  // The id is read from its last byte to its first: five zero bytes, then 56, 42 and 81. The zeros
  // in front are dropped, leaving "564281".
  std::array<unsigned char, 8> small{0x81, 0x42, 0x56, 0, 0, 0, 0, 0};
  EXPECT_EQ(minisign::key_id_text(small), "564281") << "no leading zeros, as minisign writes it";
  EXPECT_FALSE(minisign::public_key_base64("bm90IGEga2V5").ok());
  feed().stop();
}

TEST_F(Updates, ACheckDownloadsOnceAndAnswersWhatIsReady) {
  feed().offer("1.2.0", good_bundle());
  auto first = testing_support::call(app, "update_check");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value().json, news("1.2.0", "here"));
  auto second = testing_support::call(app, "update_check");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().json, first.value().json);
  EXPECT_EQ(downloads("1.2.0"), 1) << "the same version is not downloaded twice";
  EXPECT_EQ(bundle_state(), "old program|old marker") << "a check installs nothing";

  // No newer version: the waiting update is dropped.
  {
    std::lock_guard lock(feed().mu);
    // The same version as the running one, so not newer. The archive's address and signature can
    // be missing because nothing will be fetched.
    feed().manifest = R"({"version":"0.0.0"})";
  }
  auto none = testing_support::call(app, "update_check");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none.value().json, news(nullptr, "here"));
  EXPECT_FALSE(ready_version());
}

TEST_F(Updates, ANewerVersionReplacesTheWaitingOneAndDatesMayBeMissing) {
  feed().offer("1.2.0", good_bundle());
  ASSERT_TRUE(testing_support::call(app, "update_check").ok());
  // Newer than 1.2.0 because 3 > 2 in the second number decides before the beta part counts. The
  // legacy signature shows that the check takes that form too.
  feed().offer("1.3.0-beta.2", good_bundle(), /*legacy=*/true);
  {
    std::lock_guard lock(feed().mu);
    auto m = tk::Json::parse(feed().manifest);
    // One field is removed and the other set to null; both have to come out as null in the answer.
    m.erase("pub_date");
    m["notes"] = nullptr;
    feed().manifest = m.dump();
  }
  auto r = testing_support::call(app, "update_check");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().json, (tk::Json{{"current", "0.0.0"},
                                      {"ready", {{"version", "1.3.0-beta.2"}, {"notes", nullptr}, {"date", nullptr}}},
                                      {"place", "here"}}));
}

TEST_F(Updates, AnAppThatCannotBeReplacedDownloadsNothing) {
  feed().offer("1.2.0", good_bundle());
  // A mounted volume, a translocated app, a path that is not known, and a program directly under
  // the root, whose bundle folder would be the root itself.
  const std::optional<fs::path> elsewhere[] = {fs::path("/Volumes/Velk/Velk/velk"),
                                               fs::path("/Users/me/AppTranslocation/X/Velk/velk"), std::nullopt,
                                               fs::path("/velk")};
  for (const auto& exe : elsewhere) {
    platform::stand_in::set_running_executable(exe);
    EXPECT_EQ(updates::place(), updates::Place::Elsewhere) << exe.value_or("(unknown)");
    auto r = testing_support::call(app, "update_check");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().json, news(nullptr, "elsewhere"));
  }
  // The place is judged before anything is fetched, so a good offer is left alone.
  EXPECT_EQ(downloads("1.2.0"), 0);
}

TEST_F(Updates, AFolderTheUserCannotWriteAsks) {
  // With 0755 on both folders another user can reach the bundle but not write beside it, and that
  // is the difference between Here and Asks.
  fs::permissions(tmp.path(), fs::perms(0755));
  fs::permissions(bundle.parent_path(), fs::perms(0755));
  EXPECT_EQ(updates::place(), updates::Place::Here);
  // The answer comes back as an int, hence the casts on both sides.
  const int status = files_support::as_unprivileged([] { return static_cast<int>(updates::place()); });
  EXPECT_EQ(status, static_cast<int>(updates::Place::Asks));
}

TEST_F(Updates, BadFeedsFailTheCheckAndChangeNothing) {
  feed().offer("1.2.0", good_bundle());
  // A good update waits first, so that each failed check below can show it was not lost.
  ASSERT_TRUE(testing_support::call(app, "update_check").ok());
  ASSERT_EQ(ready_version(), "1.2.0");

  const std::string good = make_archive(good_bundle());
  const auto signed_by = [&](const std::vector<Entry>& entries) {
    const std::string archive = make_archive(entries);
    return std::make_pair(archive, feed().signature(archive));
  };
  // A case sets what the feed serves and how the error has to begin. Only the beginning is
  // compared, since a transport error can go on with details such as times. If `manifest` is set,
  // the archive, signature and url_path play no part in what the feed answers.
  struct Case {
    std::string name;
    std::string archive, signature;
    std::string url_path = "/a/1.3.0.tar.gz";
    std::string error;  // the start of the expected error
    std::function<void(updater::Feed&)> limits;
    std::string manifest;  // served as it is, when set
  };
  std::string flipped = good;
  // One bit in the middle is changed after signing. The error has to be the signature's, which
  // shows that it is checked before the archive is unpacked.
  flipped[flipped.size() / 2] ^= 0x01;
  std::string comment = feed().signature(good);
  comment.replace(comment.find("Velk release"), 12, "Velk 1.3 now");
  // Built on a good archive, these cases go wrong in the signature, the transfer or the size. The
  // huge archive adds 5000 bytes and so passes 4096 whatever the rest compresses to; it is refused
  // for its size, not its signature.
  std::vector<Case> cases = {
      {"wrong key", good, feed().signature(good, "other"), "/a/1.3.0.tar.gz", "the update is signed with key "},
      {"tampered archive", flipped, feed().signature(good), "/a/1.3.0.tar.gz",
       "the update's signature does not match its archive"},
      {"tampered comment", good, comment, "/a/1.3.0.tar.gz",
       "the update's trusted comment does not match its signature"},
      {"redirect to plain HTTP", good, feed().signature(good), "/plain-redirect",
       "could not fetch " + feed().url("/plain-redirect") + ": "},
      {"stalled feed", good, feed().signature(good), "/stall", "could not fetch " + feed().url("/stall") + ": "},
      {"truncated archive", good, feed().signature(good), "/truncated",
       "could not fetch " + feed().url("/truncated") + ": "},
      {"archive without end", good, feed().signature(good), "/trickle",
       "could not fetch " + feed().url("/trickle") + ": Operation timed out after ",
       [](updater::Feed& f) { f.transfer_limit = 500ms; }},
      {"missing archive", good, feed().signature(good), "/a/none.tar.gz",
       "could not fetch " + feed().url("/a/none.tar.gz") + ": The requested URL returned error: 404"},
      {"huge archive", good + std::string(5000, 'x'), feed().signature(good), "/a/1.3.0.tar.gz",
       feed().url("/a/1.3.0.tar.gz") + " is larger than the 4096 bytes Velk accepts",
       [](updater::Feed& f) { f.max_archive = 4096; }},
  };
  // These archives carry a correct signature, so a refusal can only come from what they hold.
  const auto bad_archive = [&](std::string name, std::vector<Entry> entries, std::string error) {
    auto [archive, sig] = signed_by(entries);
    cases.push_back({std::move(name), archive, sig, "/a/1.3.0.tar.gz", std::move(error)});
  };
  bad_archive("dot-dot entry", {{"Velk", 'd', "", 0755}, {"Velk/velk", 'f', "x", 0755}, {"Velk/../../evil", 'f', "x"}},
              "the update's archive holds a path that leaves it: Velk/../../evil");
  bad_archive("absolute entry", {{"Velk", 'd', "", 0755}, {"Velk/velk", 'f', "x", 0755}, {"/tmp/evil", 'f', "x"}},
              "the update's archive holds an absolute path: /tmp/evil");
  bad_archive("link out",
              {{"Velk", 'd', "", 0755}, {"Velk/velk", 'f', "x", 0755}, {"Velk/etc", 'l', "", 0777, "../../etc"}},
              "the update's archive holds a link that points outside it: Velk/etc");
  // The target of a hard link is held to the same rules as an entry's own path, so the error names
  // the target and not Velk/pw.
  bad_archive("hard link out",
              {{"Velk", 'd', "", 0755}, {"Velk/velk", 'f', "x", 0755}, {"Velk/pw", 'h', "", 0644, "/etc/passwd"}},
              "the update's archive holds an absolute path: /etc/passwd");
  // There is a runnable velk here, but one folder too deep to count as the program.
  bad_archive("no program",
              {{"Velk", 'd', "", 0755}, {"Velk/velk-bundle", 'f', "m"}, {"Velk/resources/velk", 'f', "x", 0755}},
              "the update's archive does not hold one folder with velk in it");
  bad_archive("program not runnable", {{"Velk", 'd', "", 0755}, {"Velk/velk", 'f', "x", 0644}},
              "the update's archive does not hold one folder with velk in it");
  bad_archive("no marker", {{"Velk", 'd', "", 0755}, {"Velk/velk", 'f', "x", 0755}},
              "the update's archive does not hold a Velk bundle: Velk has no velk-bundle file");
  bad_archive("more than a bundle",
              {{"Velk", 'd', "", 0755},
               {"Velk/velk", 'f', "x", 0755},
               {"Velk/velk-bundle", 'f', "m"},
               {"Velk/notes.txt", 'f', "x"}},
              "the update's archive holds Velk/notes.txt, which a Velk bundle does not hold");
  // Link a leads to its own folder, so a/a is still resources. The two ".." then climb to Velk and
  // on to the folder above it, although read as plain text a/a/../.. would cancel out to nothing.
  bad_archive("a link chain that climbs out",
              {{"Velk", 'd', "", 0755},
               {"Velk/velk", 'f', "x", 0755},
               {"Velk/velk-bundle", 'f', "m"},
               {"Velk/resources", 'd', "", 0755},
               {"Velk/resources/a", 'l', "", 0777, "."},
               {"Velk/resources/c", 'l', "", 0777, "a/a/../.."}},
              "the update's archive holds a link that points outside it: Velk/resources/c");
  {
    // A plain tar without gzip around it. The error still names the entry, so the updater reads
    // this form as well.
    const std::string archive =
        raw_tar({{"Velk", 'd', "", 0755},
                 {"Velk/velk", 'f', "x", 0755},
                 {"Velk/velk-bundle", 'f', "m"},
                 {"Velk/resources/empty", 'f', ""},
                 {"Velk/resources/big", 'h', std::string(4096, 'z'), 0644, "Velk/resources/empty"}});
    cases.push_back({"hard link with data", archive, feed().signature(archive), "/a/1.3.0.tar.gz",
                     "the update's archive holds a hard link that carries data: Velk/resources/big"});
  }
  bad_archive("two folders", {{"Velk/velk", 'f', "x", 0755}, {"Other/velk", 'f', "x", 0755}},
              "the update's archive holds more than one folder at its top");
  // The new version runs what its bundle holds, and nothing else: an update
  // without its display module, a module or a helper program is refused.
  for (const char* name :
       {"libvelk_gtk.so", "libvelk_pdf.so", "velk-mac", "velk-mac-audio.so", "velk-mdfind", "velk-recognize"}) {
    bad_archive(std::string("no ") + name, bundle_with(own_files(name)),
                std::string("the update's archive does not hold Velk/resources/") + name);
  }
  {
    // The good entry is left out before the bad one is added, so that the archive has one file of
    // that name: a path listed twice is refused for that alone.
    auto files = own_files("velk-mac");
    files.push_back({"Velk/resources/velk-mac", 'f', "velk-mac", 0644});
    bad_archive("velk-mac not runnable", bundle_with(files),
                "the update's archive does not hold Velk/resources/velk-mac");
    files = own_files("velk-mdfind");
    // The target is in the bundle and can be run, so it is the link itself that is refused.
    files.push_back({"Velk/resources/velk-mdfind", 'l', "", 0777, "velk-mac"});
    bad_archive("velk-mdfind a link", bundle_with(files),
                "the update's archive does not hold Velk/resources/velk-mdfind");
    files = own_files("velk-recognize");
    files.push_back({"Velk/resources/velk-recognize", 'f', "velk-recognize", 0644});
    bad_archive("velk-recognize not runnable", bundle_with(files),
                "the update's archive does not hold Velk/resources/velk-recognize");
  }
  cases.push_back({"not JSON", "", "", "", "the update feed did not answer a JSON object", {}, "<html>"});
  cases.push_back({"plain archive address",
                   "",
                   "",
                   "",
                   "the update feed names no HTTPS archive",
                   {},
                   R"({"version":"1.3.0","url":"http://127.0.0.1/a.tar.gz","signature":""})"});
  cases.push_back({"no version", "", "", "", "the update feed names no version", {}, R"({"url":"x"})"});
  cases.push_back({"not a version",
                   "",
                   "",
                   "",
                   "the update feed's version v1.3 is not a semantic version",
                   {},
                   R"({"version":"v1.3"})"});

  for (const auto& c : cases) {
    // Called for every case, with or without limits of its own, so that those of the case before
    // are gone.
    use_feed(c.limits);
    {
      std::lock_guard lock(feed().mu);
      // Stored under this path even if the case's manifest names another one. /a/none.tar.gz has
      // no archive behind it and so answers 404.
      feed().archives["/a/1.3.0.tar.gz"] = c.archive;
      feed().manifest = c.manifest.empty() ? feed().manifest_for("1.3.0", c.url_path, c.signature) : c.manifest;
    }
    auto r = testing_support::call(app, "update_check");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name << ": " << r.error();
    EXPECT_EQ(ready_version(), "1.2.0") << c.name << ": a failed check changes nothing";
    EXPECT_EQ(bundle_state(), "old program|old marker") << c.name;
  }
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Velk"}) << "no staging folder was left";
}

TEST_F(Updates, ChecksGoOneAtATime) {
  feed().offer("1.2.0", good_bundle());
  {
    std::lock_guard lock(feed().mu);
    // Keeps each request in flight long enough for the others to overlap with it if they did not
    // take turns.
    feed().manifest_delay = 150ms;
    // A maximum left by earlier tests would hide or fake the result, so it starts again from 0.
    feed().manifest_most_in_flight = 0;
  }
  std::vector<std::future<tk::Answer>> answers;
  for (int i = 0; i < 3; ++i) {
    // Shared with the callback, which may run after this turn of the loop has ended.
    auto promise = std::make_shared<std::promise<tk::Answer>>();
    answers.push_back(promise->get_future());
    tk::Invoke call;
    call.name = "update_check";
    call.label = "main";
    call.page_url = testing_support::kMainPage;
    // invoke() returns before the answer is there, which lets three checks be under way together.
    app.invoke(std::move(call), [promise](tk::Answer a) { promise->set_value(std::move(a)); });
  }
  // Answers arrive through the app's main queue, so this thread has to go on draining it while it
  // waits.
  for (auto& a : answers) {
    while (a.wait_for(5ms) != std::future_status::ready) app.drain_main_queue();
    auto r = a.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().json, news("1.2.0", "here"));
  }
  std::lock_guard lock(feed().mu);
  EXPECT_EQ(feed().manifest_most_in_flight, 1);
  EXPECT_EQ(feed().downloads["/a/1.2.0.tar.gz"], 1);
}

TEST_F(Updates, ChecksWaitingTheirTurnLeaveTheTaskWorkersToOtherCommands) {
  feed().offer("1.2.0", good_bundle());
  {
    std::lock_guard lock(feed().mu);
    feed().hold_manifest = true;
    // The wait below looks for a number above 0, which must come from this test's own request.
    feed().manifest_in_flight = 0;
  }
  // Lifts the hold in a destructor, because a failed ASSERT returns early. The request would
  // otherwise stay held for up to a minute, and the checks behind it would wait as well.
  struct Release {
    ~Release() {
      std::lock_guard lock(feed().mu);
      feed().hold_manifest = false;
      feed().manifest_cv.notify_all();
    }
  };
  const auto send = [&](const char* name) {
    auto promise = std::make_shared<std::promise<tk::Answer>>();
    auto future = promise->get_future();
    tk::Invoke call;
    call.name = name;
    call.label = "main";
    call.page_url = testing_support::kMainPage;
    app.invoke(std::move(call), [promise](tk::Answer a) { promise->set_value(std::move(a)); });
    return future;
  };
  const auto answered = [&](std::future<tk::Answer>& f) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (f.wait_for(5ms) != std::future_status::ready) {
      // A limit of 20 s turns a command that is stuck into a failed test instead of one that
      // hangs.
      if (std::chrono::steady_clock::now() > until) return false;
      app.drain_main_queue();
    }
    return true;
  };

  // One check waits on the feed, the others wait for their turn: as many as
  // there are task workers.
  std::vector<std::future<tk::Answer>> checks;
  {
    // The inner block ends the hold before the answers are collected below; with the hold still
    // on, those checks could not finish.
    Release release;
    for (unsigned i = 0; i < app.runtime().task_workers(); ++i) checks.push_back(send("update_check"));
    {
      std::unique_lock lock(feed().mu);
      // Goes on once a check has really reached the feed. Without this the other command could be
      // answered before the checks were in its way.
      ASSERT_TRUE(feed().manifest_cv.wait_for(lock, 20s, [] { return feed().manifest_in_flight > 0; }));
    }
    // Has to be answered while the hold is still on. If a check waiting for its turn kept a
    // worker, no worker would be left for this command.
    auto other = send("mac_display_count");
    ASSERT_TRUE(answered(other)) << "an asynchronous command waited for the update checks";
    EXPECT_TRUE(other.get().ok());
  }
  for (auto& c : checks) {
    ASSERT_TRUE(answered(c));
    auto r = c.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().json, news("1.2.0", "here"));
  }
  EXPECT_EQ(downloads("1.2.0"), 1);
}

TEST_F(Updates, InstallSwapsTheBundleReopensAndExits) {
  auto nothing = testing_support::call(app, "update_install");
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), "no update is ready");

  feed().offer("1.2.0", good_bundle());
  ASSERT_TRUE(testing_support::call(app, "update_check").ok());
  // The reopen shell, recorded instead of run: what it would be given.
  const fs::path recorded = tmp / "sh-args";
  // Stands in for the shell: printf repeats its format for each argument, so the file has one
  // argument per line.
  write_file(tmp / "sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + recorded.string() + "'\n", fs::perms(0755));
  actions::programs::stand_in::override_path("sh", (tmp / "sh").string());

  ::testing::internal::CaptureStderr();
  auto r = testing_support::call(app, "update_install");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().json, tk::Json(nullptr));
  EXPECT_EQ(log, "[updates] Velk 1.2.0 is in place; opening it\n");
  EXPECT_TRUE(app.exit_requested());
  EXPECT_FALSE(ready_version());
  EXPECT_EQ(read_file(bundle / "velk"), built("new program"));
  // Read through lib, a link to res, so this covers the link as well as the file.
  EXPECT_EQ(read_file(bundle / "resources" / "lib" / "notes.txt"), "notes");
  EXPECT_EQ(read_file(bundle / "velk-bundle"), "new marker") << "the old bundle is gone whole";
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Velk"});

  // The new program itself is started, its path an argument of the script.
  // The recording shell makes its file before it writes it: wait for it whole.
  const std::string expected =
      "-c\n"
      "i=0; while kill -0 \"$1\" 2>/dev/null && [ \"$i\" -lt 300 ]; do sleep 0.1; "
      "i=$((i+1)); done; exec \"$2\"\n"
      "sh\n" +
      std::to_string(::getpid()) + "\n" + (bundle / "velk").string() + "\n";
  // Up to 2000 turns of 10 ms, 20 s in all. If the file is still short by then, the comparison
  // below shows what did arrive.
  for (int i = 0; i < 2000 && read_file(recorded).size() < expected.size(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_file(recorded), expected);
}

TEST_F(Updates, AFailedInstallKeepsTheUpdateReady) {
  feed().offer("1.2.0", good_bundle());
  ASSERT_TRUE(testing_support::call(app, "update_check").ok());
  // Something of the person's came into the bundle meanwhile.
  write_file(bundle / "mine.sh", "#!/bin/sh\n", fs::perms(0755));
  // The foreign file is noticed at install time, although the check before it went well.
  auto r = testing_support::call(app, "update_install");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Velk will not replace " + bundle.string() + ": it holds mine.sh, which is not part of Velk");
  EXPECT_EQ(ready_version(), "1.2.0");
  EXPECT_FALSE(app.exit_requested());
  EXPECT_EQ(bundle_state(), "old program|old marker");
  EXPECT_EQ(read_file(bundle / "mine.sh"), "#!/bin/sh\n");
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Velk"});
}

// The new program counts a file of another build as missing: an update whose
// program and files are of two builds, or name none, is refused before the
// swap, and the old bundle stays whole.
TEST_F(Updates, AnUpdateWhoseFilesAreOfTwoBuildsIsRefused) {
  // Changes the content of one entry and keeps its path and mode, so the build is all that is
  // wrong. A path that matches no entry would give back a good bundle.
  const auto changed = [](const std::string& path, const std::string& content) {
    auto entries = bundle_with(own_files());
    for (auto& e : entries) {
      if (e.path == path) e.content = content;
    }
    return entries;
  };
  // The files are held against the build of Velk/velk. In the second case the program is the odd
  // one out, yet the error names a file, libvelk_gtk.so.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;
  } cases[] = {
      {"a module of another build", changed("Velk/resources/libvelk_pdf.so", built("pdf", "1.1.0-old")),
       "the update's Velk/resources/libvelk_pdf.so was made by another build than Velk/velk"},
      {"a program of another build than its files", changed("Velk/velk", built("new program", "1.1.0-old")),
       "the update's Velk/resources/libvelk_gtk.so was made by another build than Velk/velk"},
      {"a helper program that names no build", changed("Velk/resources/velk-mdfind", built("mdfind", "")),
       "the update's Velk/resources/velk-mdfind carries no build of Velk's"},
      {"the recogniser of another build", changed("Velk/resources/velk-recognize", built("recognize", "1.1.0-old")),
       "the update's Velk/resources/velk-recognize was made by another build than Velk/velk"},
      {"a program that names no build", changed("Velk/velk", "#!/bin/sh\n"),
       "the update's Velk/velk carries no build of Velk's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed().offer("1.2.0", c.entries);
    auto checked = testing_support::call(app, "update_check");
    // A check accepts these archives; the builds are compared at install.
    ASSERT_TRUE(checked.ok()) << checked.error();
    ASSERT_EQ(ready_version(), "1.2.0");
    auto r = testing_support::call(app, "update_install");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(ready_version(), "1.2.0");
    EXPECT_FALSE(app.exit_requested());
    EXPECT_EQ(bundle_state(), "old program|old marker");
    // The old bundle has no resources folder, so one found here could only have come from the
    // refused update.
    EXPECT_FALSE(fs::exists(bundle / "resources"));
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Velk"});
    std::lock_guard lock(state()->mu);
    // Every case offers 1.2.0, and a version that already waits is not downloaded again. Without
    // this the next case would install the archive of the one before.
    state()->ready.reset();
  }
}

// The program uses its own files only from folders that no one else may write
// to: whatever the umask and the archive say, the new bundle's folders are
// 0755, and the program's check takes every file it opens or runs.
TEST_F(Updates, TheNewFoldersAre0755WhateverTheUmaskAndTheArchiveSay) {
  // Lists no folders, so the updater has to make them itself, and that is where a umask would
  // show.
  const auto files_only = [] {
    std::vector<Entry> entries = {{"Velk/velk", 'f', built("new program"), 0755},
                                  {"Velk/velk-bundle", 'f', "new marker"}};
    for (auto& file : own_files()) entries.push_back(std::move(file));
    return entries;
  };
  // The same files with the folders listed at `mode`. At 0500 the owner may not write into them
  // either, and still the files have to get in.
  const auto folders_at = [&](unsigned mode) {
    std::vector<Entry> entries = {{"Velk", 'd', "", mode}, {"Velk/resources", 'd', "", mode}};
    for (auto& e : files_only()) entries.push_back(std::move(e));
    entries.push_back({"Velk/resources/res", 'd', "", mode});
    return entries;
  };
  // A folder made with 0777 would come out as 0775 under umask 002 and as 0700 under 077. Each
  // case has to end at 0755.
  struct Case {
    const char* name;
    mode_t umask;
    std::vector<Entry> entries;
  } cases[] = {
      {"no folders listed, a group's umask", 002, files_only()},
      {"no folders listed, a private umask", 077, files_only()},
      {"folders open to all", 002, folders_at(0777)},
      {"folders closed to all", 022, folders_at(0500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The install of the case before replaced the bundle, so each case lays out the old one again.
    fs::remove_all(bundle);
    write_file(bundle / "velk", "old program", fs::perms(0755));
    write_file(bundle / "velk-bundle", "old marker");
    // The umask belongs to the whole process. It is changed around the install alone and put back
    // before an ASSERT can return.
    const mode_t before = ::umask(c.umask);
    auto r = updater::install(make_archive(c.entries), bundle, "velk", updater::Feed{});
    ::umask(before);
    ASSERT_TRUE(r.ok()) << r.error();
    for (const auto& e : fs::recursive_directory_iterator(bundle)) {
      // is_directory() follows links, so links have to be ruled out by name.
      if (e.is_directory() && !e.is_symlink()) {
        EXPECT_EQ(files_support::mode_of(e.path()), 0755u) << e.path();
      }
    }
    // The iterator gives what is in the bundle but not the bundle folder itself, hence this
    // separate check.
    EXPECT_EQ(files_support::mode_of(bundle), 0755u);
    for (const auto name : platform::kBundleResourceFiles) {
      // The program's own check on a file before use: a refusal gives an fd below 0 and a reason
      // in `why`. An fd it does hand out belongs to this test, which closes it.
      const auto opened = platform::trusted::open((bundle / platform::kBundleResources / name).string());
      EXPECT_GE(opened.fd, 0) << opened.why;
      if (opened.fd >= 0) ::close(opened.fd);
    }
  }
}

TEST_F(Updates, AtQuitTheUpdateGoesInOnlyHereAndWithinItsTime) {
  EXPECT_EQ(updates::kQuitWait, 30s);
  // Puts an update straight into the state, with neither feed nor signature, since
  // install_on_quit() starts from what is ready.
  const auto put_ready = [&](const std::string& version) {
    std::lock_guard lock(state()->mu);
    updater::Ready r;
    r.release.version = version;
    r.archive = make_archive(good_bundle("quit program"));
    state()->ready = std::move(r);
  };
  // Returns what install_on_quit() writes to standard error, the one place where it reports. The
  // installer is an argument, so that a failure, a delay or an exception can be played.
  const auto quit = [&](std::chrono::milliseconds limit, updates::Installer installer) {
    ::testing::internal::CaptureStderr();
    updates::install_on_quit(app, limit, std::move(installer));
    return ::testing::internal::GetCapturedStderr();
  };

  EXPECT_EQ(quit(1s, updates::install_ready), "") << "nothing ready, nothing said";

  put_ready("2.0.0");
  EXPECT_EQ(quit(10s, updates::install_ready), "[updates] Velk 2.0.0 is in place for next time\n");
  EXPECT_EQ(read_file(bundle / "velk"), built("quit program"));
  EXPECT_FALSE(ready_version());

  put_ready("2.0.1");
  EXPECT_EQ(quit(10s, [](const updater::Ready&) -> velk::Result<void> { return velk::Err{"disk full"}; }),
            "[updates] Velk 2.0.1 could not go in: disk full\n");

  put_ready("2.0.2");
  // The installer can still be running after install_on_quit() has given up on it, so it holds its
  // own copy of the shared future.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  auto clock = std::make_shared<velk::ManualClock>();
  app.set_clock(clock);
  // Time moves by hand: the thread waits until something waits on the clock and then moves it by
  // the full limit of 100 ms. Moved earlier, the time would be gone before the wait began.
  std::thread time_passes([&] {
    if (clock->await_waits(1)) clock->advance(100ms);
  });
  EXPECT_EQ(quit(100ms,
                 [released](const updater::Ready&) -> velk::Result<void> {
                   released.wait();
                   return {};
                 }),
            "[updates] Velk 2.0.2 took too long to go in; quitting without it\n");
  time_passes.join();
  // Lets the installer that was left behind come to its end.
  release->set_value();
  app.set_clock(velk::real_clock());

  put_ready("2.0.3");
  EXPECT_EQ(quit(1s, [](const updater::Ready&) -> velk::Result<void> { throw std::runtime_error("boom"); }),
            "[updates] Velk 2.0.3 took too long to go in; quitting without it\n")
      << "an installer that ends without a result";

  // Where an administrator would be asked, or nowhere to go: dropped quietly.
  put_ready("2.0.4");
  platform::stand_in::set_running_executable(fs::path("/Volumes/Velk/Velk/velk"));
  EXPECT_EQ(quit(1s, updates::install_ready), "");
  // The update is dropped here, not kept, although it was not installed.
  EXPECT_FALSE(ready_version());
}

TEST_F(Updates, TheSwapIsOneStepOrRollsBack) {
  const fs::path staging = tmp / "staging";
  const auto fresh_bundle = [&] {
    fs::remove_all(staging);
    write_file(staging / "Velk" / "velk", "fresh");
  };
  // Runs one swap and checks the result, the program now in the bundle and where the old bundle
  // went: `old_at` is the folder that must hold the old marker. Afterwards it restores the old
  // bundle for the next call.
  const auto check = [&](const updater::SwapSteps& steps, const std::string& error, const std::string& program,
                         const fs::path& old_at) {
    fresh_bundle();
    auto r = updater::swap(staging / "Velk", bundle, staging / "Velk.previous", steps);
    EXPECT_EQ(r.ok() ? "" : r.error(), error);
    EXPECT_EQ(read_file(bundle / "velk"), program);
    EXPECT_EQ(read_file(old_at / "velk-bundle"), "old marker") << old_at;
    // Back to the start.
    fs::remove_all(bundle);
    write_file(bundle / "velk", "old program", fs::perms(0755));
    write_file(bundle / "velk-bundle", "old marker");
  };
  // An exchange trades the two folders in one step, so the old bundle ends up where the new one
  // lay.
  check({}, "", "fresh", staging / "Velk");
  // The first field turns the exchange off. Two renames do the work instead, and the old bundle
  // stays in the folder it was set aside to.
  check({false, {}}, "", "fresh", staging / "Velk.previous");
  // The function gets the name of a step and returns the errno it should fail with, or 0 to let it
  // run. Here the old bundle is already set aside when the second rename fails, so it has to be
  // moved back.
  check({false, [](std::string_view step) { return step == "put in place" ? EIO : 0; }},
        "could not put the new version in place: Input/output error", "old program", bundle);
  // Fails at the first rename, before anything has moved.
  check({false, [](std::string_view step) { return step == "set aside" ? EACCES : 0; }},
        "could not put the new version in place: Permission denied", "old program", bundle);
  // A file system that cannot exchange takes the two renames.
  check({true, [](std::string_view step) { return step == "exchange" ? EINVAL : 0; }}, "", "fresh",
        staging / "Velk.previous");
}

TEST_F(Updates, UnpackingKeepsEverythingInsideTheStagingFolder) {
  const fs::path into = tmp / "into";
  fs::create_directories(into);
  updater::Feed limits;
  auto ok = updater::unpack(make_archive(good_bundle()), into, limits);
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The link keeps its text as the archive gives it, relative to its own folder.
  EXPECT_EQ(fs::read_symlink(into / "Velk" / "resources" / "lib"), "res");
  EXPECT_EQ(files_support::mode_of(into / "Velk" / "velk"), 0755u);

  fs::remove_all(into);
  fs::create_directories(into);
  // The third list stays inside but names the same path twice, which is refused too. The last has
  // the two links without a file behind them, so the link itself must be refused, not just a write
  // through it.
  const std::vector<Entry> escapes[] = {
      {{"Velk", 'd', "", 0755}, {"Velk/../../escaped", 'f', "x"}},
      {{"Velk", 'd', "", 0755}, {"Velk/up", 'l', "", 0777, "../.."}, {"Velk/up/escaped", 'f', "x"}},
      {{"Velk", 'd', "", 0755}, {"Velk/x", 'f', "x"}, {"Velk/x", 'f', "again"}},
      // Each link alone stays inside; together they lead out of the bundle.
      {{"Velk", 'd', "", 0755},
       {"Velk/a", 'l', "", 0777, "."},
       {"Velk/c", 'l', "", 0777, "a/a/../.."},
       {"Velk/c/escaped", 'f', "x"}},
      {{"Velk", 'd', "", 0755}, {"Velk/a", 'l', "", 0777, "."}, {"Velk/c", 'l', "", 0777, "a/a/../.."}},
  };
  for (const auto& entries : escapes) {
    EXPECT_FALSE(updater::unpack(make_archive(entries), into, limits).ok()) << entries.back().path;
    EXPECT_FALSE(fs::exists(into / "Velk" / "c")) << "no link that leads out is made";
    // Two steps up from into/Velk is tmp, so that is where an escaped file of these lists would
    // land. The next line looks one folder higher.
    EXPECT_FALSE(fs::exists(tmp / "escaped"));
    EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "escaped"));
    fs::remove_all(into);
    fs::create_directories(into);
  }
  // Less than the 64 bytes of an ELF header, so the new program alone goes past it.
  limits.max_unpacked = 10;
  auto big = updater::unpack(make_archive(good_bundle()), into, limits);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "the update's archive unpacks to more than Velk allows");

  // A hard link's own data would go past the count: refused, nothing written.
  fs::remove_all(into);
  fs::create_directories(into);
  // The link carries 100,000 bytes against a limit of 1000, yet the error has to name the link and
  // not the limit.
  limits.max_unpacked = 1000;
  auto linked = updater::unpack(raw_tar({{"Velk", 'd', "", 0755},
                                         {"Velk/empty", 'f', ""},
                                         {"Velk/big", 'h', std::string(100000, 'z'), 0644, "Velk/empty"}}),
                                into, limits);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "the update's archive holds a hard link that carries data: Velk/big");
  // A hard link shares its target's content, so data written through Velk/big would show in the
  // size of this file.
  EXPECT_EQ(fs::file_size(into / "Velk" / "empty"), 0u);
}

TEST_F(Updates, RestartStartsTheNewProgramOnceTheOldProcessIsGone) {
  // A bundle whose path would do harm if it were read as shell text, updated
  // to a program that notes how it was started.
  const fs::path hostile = tmp / "Velk $(touch pwned) `touch pwned2`; \"q\" it's";
  write_file(hostile / "velk", "old program", fs::perms(0755));
  write_file(hostile / "velk-bundle", "old marker");
  const fs::path started = tmp / "started";
  auto installed = updater::install(make_archive(good_bundle()), hostile, "velk", updater::Feed{});
  ASSERT_TRUE(installed.ok()) << installed.error();
  // The new program, in its place a script that says how it was started.
  fs::remove(hostile / "velk");
  // Records the name it was started by and the number of its arguments. A path split by a shell
  // would change both.
  write_file(hostile / "velk", "#!/bin/sh\nprintf '%s|%s' \"$0\" \"$#\" > '" + started.string() + "'\n",
             fs::perms(0755));

  // Plays the old process: a child that does nothing and ends after 0.4 s.
  const pid_t watched = ::fork();
  ASSERT_GE(watched, 0);
  if (watched == 0) {
    ::usleep(400'000);
    ::_exit(0);
  }
  auto shell_pid = updates::start_reopen(watched, hostile / "velk");
  ASSERT_TRUE(shell_pid.ok()) << shell_pid.error();
  // Half of the child's 0.4 s, so it should still be alive at the check below.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(started)) << "nothing starts while the process lives";
  // The child has to be reaped here. Until then it remains as a zombie, for which kill -0 still
  // succeeds, and the reopen shell would go on polling until its 300 turns of 0.1 s were used up.
  // The second waitpid overwrites status, so the check after it is on the shell, which has become
  // the new program through exec.
  int status = 0;
  ::waitpid(watched, &status, 0);
  ::waitpid(shell_pid.value(), &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(started), (hostile / "velk").string() + "|0");
  // A command in the path, had the shell run it, would have left a file in the current folder or
  // beside the bundle.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned2"));
  EXPECT_FALSE(fs::exists(tmp / "pwned"));

  EXPECT_FALSE(updates::start_reopen(::getpid(), "velk").ok()) << "a relative path could be read as an option";
}

TEST_F(Updates, OnlyAFolderOfTheProgramsOwnIsReplaced) {
  const std::string archive = make_archive(good_bundle());
  // The person's ~/.local/bin: the program beside their own scripts.
  const fs::path bin = tmp / "home" / ".local" / "bin";
  write_file(bin / "velk", "old program", fs::perms(0755));
  write_file(bin / "backup.sh", "#!/bin/sh\n", fs::perms(0755));
  write_file(bin / "notes", "mine");
  platform::stand_in::set_running_executable(bin / "velk");
  EXPECT_EQ(updates::place(), updates::Place::Elsewhere) << "not recognised as a bundle";

  // `make` fills an empty folder and `why` is the end of the expected refusal. In the third case a
  // real folder named resources would be accepted; a link to one is not.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string why;
  } cases[] = {
      {"the person's scripts beside the program",
       [](const fs::path& f) {
         write_file(f / "velk", "old program", fs::perms(0755));
         write_file(f / "backup.sh", "#!/bin/sh\n", fs::perms(0755));
       },
       "it is not a Velk bundle (it has no velk-bundle file)"},
      {"a marker and something of the person's",
       [](const fs::path& f) {
         write_file(f / "velk", "old program", fs::perms(0755));
         write_file(f / "velk-bundle", "old marker");
         write_file(f / "backup.sh", "#!/bin/sh\n", fs::perms(0755));
       },
       "it holds backup.sh, which is not part of Velk"},
      {"resources that are a link",
       [](const fs::path& f) {
         write_file(f / "velk", "old program", fs::perms(0755));
         write_file(f / "velk-bundle", "old marker");
         fs::create_directory_symlink("/etc", f / "resources");
       },
       "it holds resources, which is not part of Velk"},
      {"no program", [](const fs::path& f) { write_file(f / "velk-bundle", "old marker"); }, "it does not hold velk"},
  };
  for (const auto& c : cases) {
    const fs::path folder = tmp / "cases" / "Velk";
    fs::remove_all(tmp / "cases");
    c.make(folder);
    std::vector<std::string> before;
    // Names before and after are compared, so that a file added or taken away by a refused install
    // would be noticed.
    for (const auto& e : fs::directory_iterator(folder)) before.push_back(e.path().filename());
    auto r = updater::install(archive, folder, "velk", updater::Feed{});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "Velk will not replace " + folder.string() + ": " + c.why) << c.name;
    std::vector<std::string> after;
    for (const auto& e : fs::directory_iterator(folder)) after.push_back(e.path().filename());
    EXPECT_EQ(after, before) << c.name;
    // Velk is the one entry in its parent folder, so no staging folder was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "cases"), fs::directory_iterator()), 1) << c.name;
  }

  // At quit, on its own: the person's files stay, and the line says why.
  write_file(bundle / "backup.sh", "#!/bin/sh\n", fs::perms(0755));
  // The first part of the test pointed this at ~/.local/bin; the install at quit needs the
  // fixture's bundle again.
  platform::stand_in::set_running_executable(bundle / "velk");
  {
    std::lock_guard lock(state()->mu);
    updater::Ready r;
    r.release.version = "2.1.0";
    r.archive = archive;
    state()->ready = std::move(r);
  }
  ::testing::internal::CaptureStderr();
  updates::install_on_quit(app, 10s, updates::install_ready);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[updates] Velk 2.1.0 could not go in: Velk will not replace " +
                                                          bundle.string() +
                                                          ": it holds backup.sh, which is not part of Velk\n");
  EXPECT_EQ(bundle_state(), "old program|old marker");
  EXPECT_EQ(read_file(bundle / "backup.sh"), "#!/bin/sh\n");
}

TEST_F(Updates, StagingFoldersLeftBehindGoAtLaunchAndBeforeTheNextInstall) {
  const fs::path parent = bundle.parent_path();
  // Leaves a staging folder as an interrupted install might. The inner folder is 0500, and an
  // ordinary user cannot delete from a folder without write permission, so the clean-up has to
  // change that first.
  const auto leave_staging = [&](const std::string& suffix) {
    write_file(parent / (".Velk.velk-update-" + suffix) / "Velk" / "velk", std::string(1000, 'x'));
    fs::permissions(parent / (".Velk.velk-update-" + suffix) / "Velk", fs::perms(0500));
  };
  leave_staging("a1B2c3");
  leave_staging("Zz9yY8");
  // Not ours: another name, a file of that name, a link of that name.
  write_file(parent / ".Velk.velk-update-toolong1" / "keep", "x");
  write_file(parent / ".Other.velk-update-a1B2c3" / "keep", "x");
  write_file(parent / ".Velk.velk-update-file01", "x");
  fs::create_directory_symlink(tmp / "elsewhere", parent / ".Velk.velk-update-link01");
  write_file(tmp / "elsewhere" / "keep", "x");
  // The staging suffixes above have six characters and "toolong1" has eight. file01 and link01
  // have the right length but are not folders, and .Other is for a bundle of another name. The
  // list is in sorted order, as listing() gives it.
  const std::vector<std::string> kept = {".Other.velk-update-a1B2c3", ".Velk.velk-update-file01",
                                         ".Velk.velk-update-link01", ".Velk.velk-update-toolong1", "Velk"};
  const auto listing = [&] {
    auto names = beside_bundle();
    std::sort(names.begin(), names.end());
    return names;
  };

  updates::tidy_after_launch();
  EXPECT_EQ(listing(), kept);
  // The link was not followed, so the folder behind it still has its file.
  EXPECT_EQ(read_file(tmp / "elsewhere" / "keep"), "x");

  leave_staging("q1w2e3");
  auto r = updater::install(make_archive(good_bundle()), bundle, "velk", updater::Feed{});
  ASSERT_TRUE(r.ok()) << r.error();
  // Both the folder left behind and the one this install used are gone, and the foreign entries
  // are still there.
  EXPECT_EQ(listing(), kept);
  EXPECT_EQ(read_file(bundle / "velk"), built("new program"));
}

TEST_F(Updates, AnArchiveTheLibraryCannotDescribeIsAnError) {
  // Found by fuzzing: the library fails without a text of its own.
  const char bytes[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xd6\xbd\x0e\x82\x30\x1c\x04\xf0\xce\x3e\x05\xc6\x59\xe9\xf7\xff\x4d"
      "\xd8\x41\x9b\x48\x44\x4c\x68\x31\x3e\xbe\x15\x27\x19\x48\x18\x0a\x89\xdc\x6f\x00\xc2\xc2\x70\xb9\xa3\x85\x6b\x6e"
      "\x39\x4b\x8b\x47\x64\xcc\x70\x8f\xc6\xf7\xe1\x59\x68\x23\x35\x11\xd7\xc3\x7b\x4b\x82\xb3\xcc\xb0\x05\xf4\x3e\x94"
      "\x5d\xfc\x24\xdb\xa6\xe2\x93\xff\x33\x5e\xd6\xcc\x5f\xc8\x51\xfe\x64\x28\xe6\xcf\x91\x7f\x72\x87\x7d\x5e\xd5\x6d"
      "\xee\xaf\x3b\x06\x5b\xee\xff\xb1\xea\xdb\x4b\xe3\x52\xf5\xdf\x6a\x3d\xb1\xff\x1f\x8b\x08\x00\x00\x00\xe6\xb7\xff"
      "\x42\x70\x65\xd1\xff\xa5\xf2\x00\x00\x02\x03\xed\xd4\x3d\x0a\x03\x21\x10\x40\x61\x8f\x92\x13\xa8\xb3\xea\xce\x4d"
      "\xb6\x97\xb0\x55\x52\xe5\x07\xf6\xf8\x99\x58\x83\xf7\x47\xf5\x37\xde\xff\xce\xf9\x47\xb6";
  // The length is given because the data has zero bytes in it, and the 1 taken off is the zero
  // that ends the literal.
  const std::string archive(bytes, sizeof bytes - 1);
  // Catches a slip in the literal: with one byte more or less, the library might fail in another
  // way.
  ASSERT_EQ(archive.size(), 190u);
  auto inspected = updater::inspect(archive, "velk", updater::Feed{});
  ASSERT_FALSE(inspected.ok());
  // Compares the beginning alone; what follows has to stand in for the text that the library does
  // not give.
  EXPECT_TRUE(inspected.error().starts_with("the update's archive cannot be read: ")) << inspected.error();
  const fs::path into = tmp / "into";
  fs::create_directories(into);
  auto unpacked = updater::unpack(archive, into, updater::Feed{});
  EXPECT_FALSE(unpacked.ok());
  auto installed = updater::install(archive, bundle, "velk", updater::Feed{});
  EXPECT_FALSE(installed.ok());
  EXPECT_EQ(bundle_state(), "old program|old marker");
}
