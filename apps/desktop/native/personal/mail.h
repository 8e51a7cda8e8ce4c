#pragma once
// Apple's Mail through its scripts: the inbox, one message in full, showing
// it in Mail and opening Mail's reply to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/command.h"
#include "util/result.h"

namespace mail {

struct MailItem {
  int64_t id = 0;
  std::string subject;
  std::string from;
  std::string address;
  uint64_t age = 0;
  bool read = false;
};
void to_json(tk::Json& j, const MailItem& item);

struct MailInbox {
  uint64_t unread = 0;
  uint64_t matched = 0;
  bool was_running = false;
  std::vector<MailItem> items;  // newest first, at most 300
};
void to_json(tk::Json& j, const MailInbox& inbox);

struct MailMessage {
  std::string subject;
  std::string from;
  std::string address;
  std::vector<std::string> to;
  uint64_t age = 0;
  std::string body;  // line feeds only, trimmed, at most 20,000 characters and "…"
};
void to_json(tk::Json& j, const MailMessage& message);

// The kind word and the cleaned text of a filter, or nothing when the kind
// is not one of "new", "all", "from" and "about" (after trimming; letter case
// counts) or "from"/"about" come with an empty text or one over 100
// characters.
std::optional<std::pair<std::string, std::string>> valid_filter(std::string_view kind, std::string_view wanted);

// Control characters made spaces, then every run of white space one space,
// none at either end.
std::string one_line(std::string_view text);

// Mail's sender text as (name, address).
std::pair<std::string, std::string> split_sender(std::string_view sender);

// The inbox script's answer; nothing when its head cannot be read.
std::optional<MailInbox> parse_inbox(std::string_view answer);

// The message script's answer; nothing when it cannot be read.
std::optional<MailMessage> parse_message(std::string_view answer);

// Mail's link to the message with this Message-ID, or nothing when the ID is
// empty, too long, begins with "-" or holds white space or a control.
std::optional<std::string> message_link(std::string_view message_id);

// What a failed Mail script's error output comes to.
std::string refusal(std::string_view err);

// The commands.
velk::Result<MailInbox> mac_mail_inbox(uint64_t seconds_back, const std::string& filter, const std::string& wanted);
velk::Result<std::optional<MailMessage>> mac_mail_message(int64_t id);
velk::Result<std::string> mac_mail_show(int64_t id);
velk::Result<std::string> mac_mail_reply(int64_t id);

}  // namespace mail
