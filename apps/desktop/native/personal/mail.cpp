/*
 * Lists the inbox of the Mail app, reads one message, and opens a message or a reply in Mail, all
 * by running scripts. The four mac_mail functions share one path: check the arguments, run a
 * script through run_script, compare the trimmed answer with fixed words such as "gone", then
 * parse what is left. Texts from Mail pass through one_line, except for a body, which keeps its
 * lines. No state is held between calls, so an id from an earlier listing may have vanished when
 * it comes back.
 */
#include "personal/mail.h"

#include <algorithm>
#include <chrono>

#include "common/applescript.h"
#include "common/helpers.h"
#include "common/programs.h"
#include "common/script_answer.h"
#include "personal/mail_scripts.h"
#include "util/text.h"

namespace mail {

namespace osa = actions::applescript;
using velk::text::scalar_at;
using velk::text::trim;
using namespace std::chrono_literals;

namespace {

// Applies to each run of a script, so an inbox read that has to be repeated can take twice as
// long.
constexpr auto kScriptLimit = 60s;
constexpr auto kOpenLimit = 5s;
constexpr uint64_t kShortestBack = 60;
constexpr uint64_t kLongestBack = 2'678'400;  // 31 days
// Caps the rows returned, not the matched count, which is passed on as the script gave it.
constexpr size_t kMostItems = 300;
constexpr size_t kLongestWanted = 100;
constexpr size_t kLongestBody = 20'000;
constexpr size_t kLongestMessageId = 998;

constexpr const char* kUnreadable = "Mail gave an answer Velk could not read.";
constexpr const char* kGone = "That email is no longer in the inbox.";

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// An age below zero, as for a message dated slightly ahead of this clock, becomes 0 instead of
// wrapping to a huge number.
uint64_t not_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Strips each end on its own, so unpaired or repeated quotes go as well.
std::string_view strip_quotes(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

// One run of a Mail script with its values: the output of a run that
// succeeded, else the runner's error or what Mail's error output comes to.
velk::Result<std::string> run_script(std::string_view script, std::vector<std::string> values) {
  // Two kinds of failure: the runner may return an error of its own, or the script may run and
  // fail, in which case its error output is put into words by refusal.
  auto ran = osa::run(script, values, kScriptLimit);
  if (!ran.ok()) return velk::Err{ran.error()};
  if (!ran.value().ok) return velk::Err{refusal(ran.value().err)};
  return std::move(ran).value().out;
}

velk::Result<std::string> run_for_id(std::string_view script, int64_t id) {
  // Refused before any script starts.
  if (id <= 0) return velk::Err{"That is not an email in the inbox."};
  return run_script(script, {std::to_string(id)});
}

}  // namespace

void to_json(tk::Json& j, const MailItem& item) {
  j = tk::Json::object();
  j["id"] = item.id;
  j["subject"] = item.subject;
  j["from"] = item.from;
  j["address"] = item.address;
  j["age"] = item.age;
  j["read"] = item.read;
}

void to_json(tk::Json& j, const MailInbox& inbox) {
  j = tk::Json::object();
  j["unread"] = inbox.unread;
  j["matched"] = inbox.matched;
  j["wasRunning"] = inbox.was_running;
  j["items"] = inbox.items;
}

void to_json(tk::Json& j, const MailMessage& message) {
  j = tk::Json::object();
  j["subject"] = message.subject;
  j["from"] = message.from;
  j["address"] = message.address;
  j["to"] = message.to;
  j["age"] = message.age;
  j["body"] = message.body;
}

// Folds each run of white space and control characters into one space and drops it at both ends:
// "Re:\r\n  lunch\t" becomes "Re: lunch".
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // ASCII, most of any text, needs no decoding.
    const auto [c, n] = byte < 0x80 ? velk::text::Scalar{byte, 1} : scalar_at(text, i);
    if (is_control(c) || velk::text::is_white_space(c)) {
      gap = true;
    } else {
      // The space is written only when a visible character follows, so trailing gaps vanish; the
      // check for empty output does the same for leading ones.
      if (gap && !out.empty()) out += ' ';
      gap = false;
      if (n == 1) {
        out += text[i];
      } else {
        out.append(text.substr(i, n));
      }
    }
    i += n;
  }
  return out;
}

// "new" and "all" ignore wanted and return it empty; "from" and "about" need 1 to 100 characters
// once it is folded to one line. Any other kind gives none.
std::optional<std::pair<std::string, std::string>> valid_filter(std::string_view kind, std::string_view wanted) {
  kind = trim(kind);
  if (kind == "new" || kind == "all") return std::pair{std::string(kind), std::string()};
  if (kind != "from" && kind != "about") return std::nullopt;
  std::string text = one_line(wanted);
  if (text.empty() || velk::text::scalar_count(text) > kLongestWanted) return std::nullopt;
  return std::pair{std::string(kind), std::move(text)};
}

std::pair<std::string, std::string> split_sender(std::string_view sender) {
  const std::string s = one_line(sender);
  const std::string_view v = s;
  if (v.ends_with('>')) {
    // The last '<' is taken, so an earlier one stays part of the name.
    if (const size_t lt = v.rfind('<'); lt != std::string_view::npos) {
      std::string address(trim(v.substr(lt + 1, v.size() - 1 - (lt + 1))));
      std::string name(trim(strip_quotes(trim(v.substr(0, lt)))));
      if (name.empty()) name = address;
      return {std::move(name), std::move(address)};
    }
  }
  if (v.find('@') != std::string_view::npos) return {s, s};
  return {s, std::string()};
}

// The first row is a head of unread count, matched count and whether Mail was running; later rows
// hold id, subject, sender, age and read flag. A bad head rejects the whole answer, while a bad
// row is only skipped.
std::optional<MailInbox> parse_inbox(std::string_view answer) {
  const auto rows = osa::split_at(osa::without_line_ends(answer), osa::kRowSeparator);
  const auto head = osa::split_at(rows.front(), osa::kFieldSeparator);
  if (head.size() < 3) return std::nullopt;
  const auto unread = osa::read_unsigned(trim(head[0]));
  const auto matched = osa::read_unsigned(trim(head[1]));
  if (!unread || !matched) return std::nullopt;
  MailInbox inbox{*unread, *matched, trim(head[2]) == "true", {}};
  // Rows are ranked on their numbers first, so that only the kept ones have
  // their texts copied.
  struct Row {
    int64_t id;
    uint64_t age;
    std::string_view subject, sender, read;
  };
  std::vector<Row> readable;
  readable.reserve(rows.size() - 1);
  for (size_t r = 1; r < rows.size(); ++r) {
    const auto fields = osa::split_at(rows[r], osa::kFieldSeparator);
    if (fields.size() < 5) continue;
    const auto id = osa::read_signed(trim(fields[0]));
    const auto age = osa::read_signed(trim(fields[3]));
    if (!id || !age) continue;
    readable.push_back(Row{*id, not_negative(*age), fields[1], fields[2], fields[4]});
  }
  // Smallest age first, so the newest mail leads, and equal ages keep the order of the answer.
  // Sorting has to come before the cut to 300, which then drops the oldest.
  std::stable_sort(readable.begin(), readable.end(), [](const Row& a, const Row& b) { return a.age < b.age; });
  if (readable.size() > kMostItems) readable.resize(kMostItems);
  inbox.items.reserve(readable.size());
  for (const auto& row : readable) {
    auto [from, address] = split_sender(row.sender);
    inbox.items.push_back(MailItem{row.id, one_line(row.subject), std::move(from), std::move(address), row.age,
                                   trim(row.read) == "true"});
  }
  return inbox;
}

// Expects subject, sender, age, recipients and body, in that order, and gives none when a field is
// missing or the age is no number.
std::optional<MailMessage> parse_message(std::string_view answer) {
  // Takes off a single newline, the one osascript adds after its result, so that blank lines
  // ending the body itself survive.
  if (answer.ends_with('\n')) answer.remove_suffix(1);
  // The body is the last field, and the limit of 5 is there so that a separator inside it does not
  // split it further.
  const auto fields = osa::split_at(answer, osa::kFieldSeparator, 5);
  if (fields.size() < 5) return std::nullopt;
  const auto age = osa::read_signed(trim(fields[2]));
  if (!age) return std::nullopt;
  MailMessage m;
  m.subject = one_line(fields[0]);
  std::tie(m.from, m.address) = split_sender(fields[1]);
  m.age = not_negative(*age);
  std::string_view line = fields[3];
  for (;;) {
    const size_t at = line.find(", ");
    std::string one = one_line(line.substr(0, at));
    if (!one.empty() && one != "missing value") m.to.push_back(std::move(one));
    if (at == std::string_view::npos) break;
    line.remove_prefix(at + 2);
  }
  std::string body;
  body.reserve(fields[4].size());
  const std::string_view raw = fields[4];
  // Turns both "\r\n" and a lone '\r' into '\n', so "a\r\nb\rc" becomes "a\nb\nc".
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      body += raw[i];
      continue;
    }
    body += '\n';
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
  m.body = actions::clip(body, kLongestBody);
  return m;
}

std::optional<std::string> message_link(std::string_view message_id) {
  std::string_view id = trim(message_id);
  while (id.starts_with('<')) id.remove_prefix(1);
  while (id.ends_with('>')) id.remove_suffix(1);
  // The length is counted in bytes here, before escaping, which can triple it.
  if (id.empty() || id.size() > kLongestMessageId || id.starts_with('-')) return std::nullopt;
  for (size_t i = 0; i < id.size();) {
    const auto [c, n] = scalar_at(id, i);
    if (c <= 0x20 || is_control(c) || velk::text::is_white_space(c)) return std::nullopt;
    i += n;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string link = "message://%3C";
  link.reserve(link.size() + id.size() * 3 + 3);
  // Works byte by byte, so a character of several bytes becomes several escapes, as é becomes
  // %C3%A9.
  for (const char ch : id) {
    const auto b = static_cast<unsigned char>(ch);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
                       b == '.' || b == '_' || b == '~' || b == '@';
    if (plain) {
      link += ch;
    } else {
      link += '%';
      link += kHex[b >> 4];
      link += kHex[b & 0xF];
    }
  }
  link += "%3E";
  return link;
}

// The numbers are searched for anywhere in the error text and win over the permission check.
// Errors that fit neither are passed on, clipped to 200.
std::string refusal(std::string_view err) {
  for (const char* number : {"-1728", "-600", "-609"})
    if (err.find(number) != std::string_view::npos) return "Mail did not answer; it may still be opening.";
  if (osa::not_authorized(err)) return osa::automation("Mail");
  return actions::clip(err, 200);
}

velk::Result<MailInbox> mac_mail_inbox(uint64_t seconds_back, const std::string& filter, const std::string& wanted) {
  // A span out of range is adjusted, not refused: 10 becomes 60 seconds, and 5,000,000 becomes
  // 2,678,400.
  const uint64_t seconds = std::clamp(seconds_back, kShortestBack, kLongestBack);
  auto kind = valid_filter(filter, wanted);
  if (!kind) return velk::Err{"Say whose email or what about."};
  const std::vector<std::string> values{std::to_string(seconds), kind->first, kind->second};
  // Mail may change between the script's five requests; it then answers
  // "changed", and one more run follows.
  for (int run = 0;; ++run) {
    auto out = run_script(scripts::kInbox, values);
    if (!out.ok()) return velk::Err{out.error()};
    const std::string_view said = trim(out.value());
    if (said == "changed") {
      if (run == 0) continue;
      return velk::Err{"Mail kept changing as it was read; ask again in a moment."};
    }
    // A fixed code instead of a sentence, so it must keep its exact spelling for whoever compares
    // it.
    if (said == "no accounts") return velk::Err{"mail:no-accounts"};
    auto inbox = parse_inbox(out.value());
    if (!inbox) return velk::Err{kUnreadable};
    return std::move(*inbox);
  }
}

velk::Result<std::optional<MailMessage>> mac_mail_message(int64_t id) {
  auto out = run_for_id(scripts::kMessage, id);
  if (!out.ok()) return velk::Err{out.error()};
  // A vanished message is a normal empty result here, whereas showing or replying to one is an
  // error.
  if (trim(out.value()) == "gone") return std::optional<MailMessage>();
  auto message = parse_message(out.value());
  if (!message) return velk::Err{kUnreadable};
  return std::optional<MailMessage>(std::move(*message));
}

// Works in two steps: the script turns the numeric id into the message's own id, then the system's
// open program is given a link built from that.
velk::Result<std::string> mac_mail_show(int64_t id) {
  auto out = run_for_id(scripts::kShow, id);
  if (!out.ok()) return velk::Err{out.error()};
  const std::string_view said = trim(out.value());
  if (said == "gone") return velk::Err{kGone};
  const auto link = message_link(said);
  if (!link) return velk::Err{"Mail can't open that email by itself."};
  auto opened = actions::run(actions::programs::open(), {*link}, kOpenLimit);
  if (!opened.ok()) return velk::Err{opened.error()};
  if (!opened.value().ok) return velk::Err{actions::clip(opened.value().err, 200)};
  return std::string("Opened in Mail.");
}

velk::Result<std::string> mac_mail_reply(int64_t id) {
  auto out = run_for_id(scripts::kReply, id);
  if (!out.ok()) return velk::Err{out.error()};
  // Any other answer of a script that succeeded counts as the reply being open.
  if (trim(out.value()) == "gone") return velk::Err{kGone};
  return std::string("The reply is open in Mail.");
}

}  // namespace mail
