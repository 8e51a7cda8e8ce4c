/*
 * Turns the bridge's text messages into calls, and answers back into text. A call's size is
 * checked before it is parsed; then its envelope is validated and its arguments are moved out
 * together with the marks of repeated keys. An answer becomes one JSON object, with raw bytes
 * carried as base64.
 */
#include "toolkit/gtk/bridge.h"

#include <sodium.h>

#include <fmt/format.h>

#include "toolkit/app.h"

namespace tk::bridge {

std::string base64_encode(std::string_view bytes) {
  // The length libsodium reports counts a terminating NUL: two bytes of input reserve 5 characters
  // here, and 4 are left after the resize.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Room for each full group of four characters and one group more: "TWE=" gets 6 bytes, of which
  // `length` then keeps 2.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // With `end` passed, libsodium can succeed with text left over, so the comparison with the
  // text's end is what rejects trailing characters.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

velk::Result<Request> read_request(std::string_view text) {
  if (text.size() > kMaxCallBytes) return velk::Err{"the call could not be read: it is too large"};
  auto parsed = parse_payload(text);
  if (!parsed.ok()) return velk::Err{"the call could not be read: " + parsed.error()};
  Json& envelope = parsed.value().value;
  if (!envelope.is_object()) return velk::Err{"the call could not be read: it is not an object"};
  // Only the envelope's own keys are refused here; repeats inside the arguments travel on in
  // `repeated`.
  if (parsed.value().repeated.top().key()) return velk::Err{"the call could not be read: a key is repeated"};
  auto cmd = envelope.find("cmd");
  if (cmd == envelope.end() || !cmd->is_string()) return velk::Err{"the call could not be read: it names no command"};

  Request request;
  request.name = cmd->get<std::string>();
  // Bytes take precedence: when both keys are present, `args` is not read and the payload stays an
  // empty object.
  if (auto bytes = envelope.find("bytes"); bytes != envelope.end()) {
    if (!bytes->is_string()) return velk::Err{"the call could not be read: its bytes are not base64"};
    auto decoded = base64_decode(bytes->get_ref<const std::string&>());
    if (!decoded) return velk::Err{"the call could not be read: its bytes are not base64"};
    request.bytes = std::move(*decoded);
    return request;
  }
  if (auto args = envelope.find("args"); args != envelope.end() && !args->is_null()) {
    request.payload = std::move(*args);
    // Re-rooted so that places start at the payload: a mark at "/args/a" becomes one at "/a".
    request.repeated = std::move(parsed.value().repeated).under("/args");
  }
  return request;
}

std::string answer_text(const Answer& answer) {
  Json out = Json::object();
  if (!answer.ok()) {
    out["ok"] = false;
    out["error"] = answer.error();
  } else if (answer.value().bytes) {
    out["ok"] = true;
    out["bytes"] = base64_encode(*answer.value().bytes);
  } else {
    out["ok"] = true;
    out["value"] = answer.value().json;
  }
  return to_text(out);
}

std::string refusal(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

std::string too_many(std::string_view name) {
  return fmt::format("Command {} was not run: too many calls of this page are waiting for an answer", name);
}

std::string_view deliver_body() {
  return "const want = new URL(page);\n"
         "if (location.protocol !== want.protocol || location.host !== want.host) return false;\n"
         "return typeof velkDeliver === 'function' && velkDeliver(event, payload);\n";
}

}  // namespace tk::bridge
