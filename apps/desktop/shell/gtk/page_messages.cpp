// A message from the page: checked against the call key, then routed to a facility or to the
// program's commands.
#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "shell/gtk/app_impl.hpp"
#include "shell/routing.hpp"

namespace tavelo::shell {

// Makes a random key and checks each page message against the app's call key before routing it.
// make_call_key fills 16 bytes from getrandom, retrying on EINTR and aborting on any other error.
// handle_message parses the JSON envelope, rejects it unless `cmd` is a string and `key` equals
// call_key, then lets route_call choose between denial, a facility_table entry and
// command_handler. FacilityCall::ok and fail turn results into the Answer handed to the responder.
std::string make_call_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop carries on from where it stopped.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness: the shell cannot tell its page from others
    }
    got += static_cast<std::size_t>(n);
  }
  std::string hex;
  // 16 bytes give 32 lowercase hex digits; byte 0x0a becomes "0a".
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

void FacilityCall::ok(const Json& value) const {
  // Replace mode swaps invalid UTF-8 for a replacement character instead of throwing during the
  // dump.
  respond(Answer(value.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void FacilityCall::fail(std::string message) const { respond(std::unexpected(std::move(message))); }

void App::Impl::handle_message(const std::shared_ptr<GtkAppWindow>& window,
                               const std::string& message, Responder respond) {
  // Parsing with exceptions off marks bad text as discarded, which is rejected next.
  Json parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") ||
      !parsed["cmd"].is_string()) {
    respond(std::unexpected(std::string("the page sent a call that is not a command")));
    return;
  }
  auto key = parsed.find("key");
  if (key == parsed.end() || !key->is_string() || key->get<std::string>() != call_key) {
    respond(std::unexpected(std::string("the call did not come from the page's own interface")));
    return;
  }
  std::string name = parsed["cmd"].get<std::string>();
  std::string args_text;
  // args travel as a JSON string inside the message; any other type leaves args_text empty.
  if (auto it = parsed.find("args"); it != parsed.end() && it->is_string()) {
    args_text = it->get<std::string>();
  }

  switch (route_call(context.grant, window->label(), window->page_trusted(), name)) {
    case Route::Denied:
      respond(std::unexpected(not_allowed_message(name)));
      return;
    case Route::Facility: {
      auto it = facility_table.find(name);
      if (it == facility_table.end()) {
        respond(std::unexpected(not_found_message(name)));
        return;
      }
      // Empty args text and a literal null both become an empty object; arrays and scalars are
      // rejected.
      Json args = args_text.empty() ? Json::object() : Json::parse(args_text, nullptr, false);
      if (args.is_discarded() || !(args.is_object() || args.is_null())) {
        respond(std::unexpected(fmt::format("the arguments of {} are not a JSON object", name)));
        return;
      }
      if (args.is_null()) args = Json::object();
      FacilityCall call{*this, window, name, std::move(args), std::move(respond)};
      it->second(call);
      return;
    }
    case Route::System: {
      if (!command_handler) {
        respond(std::unexpected(not_found_message(name)));
        return;
      }
      // A copy is kept because respond is moved into the Call; if the handler declines the
      // command, the copy reports it as not found.
      Responder mine = respond;
      bool handled = command_handler(Call{name, args_text, window, std::move(respond)});
      if (!handled) mine(std::unexpected(not_found_message(name)));
      return;
    }
  }
}

}  // namespace tavelo::shell
