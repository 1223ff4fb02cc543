/*
 * Builds the table through which the page reaches the App: a name leads to a callable that takes
 * the call's JSON arguments and answers with JSON or an error. Operations without arguments are
 * wrapped by one template; the two that take one check it first, so malformed arguments never
 * reach the App. The callables share ownership of the App, which lives at least as long as they
 * do.
 */
#include <concepts>
#include <type_traits>
#include <utility>

#include "app/app.h"

namespace vm {
namespace {

using nlohmann::json;

// Turns what an operation returns into the page's result: nothing, a value, or an error.
template <class T>
Result<json> toResult(T&& value) {
  using Plain = std::remove_cvref_t<T>;
  // Tested before the general case below, which dereferences the result: a Result<> has no value
  // to take out. Success becomes JSON null.
  if constexpr (std::same_as<Plain, Result<>>) {
    if (!value) return std::unexpected(value.error());
    return json();
  } else if constexpr (requires {
                         typename Plain::value_type;
                         typename Plain::error_type;
                       }) {
    // This asks whether there is a value, not what it is: a VerifyGameFiles result holding false
    // reaches the page as false, not as an error.
    if (!value) return std::unexpected(value.error());
    return json(*std::forward<T>(value));
  } else {
    // GetStatus's json lands here too: it has a value_type but no error_type, so the case above
    // doesn't match.
    return json(std::forward<T>(value));
  }
}

// An operation without arguments.
template <auto Member>
shell::Operation bind(const std::shared_ptr<App>& app) {
  return [app](const json&) -> Result<json> {
    if constexpr (std::is_void_v<decltype((app.get()->*Member)())>) {
      (app.get()->*Member)();
      return json();
    } else {
      return toResult((app.get()->*Member)());
    }
  };
}

Result<std::string> textArgument(const json& args, std::string_view operation) {
  // The order matters: args[0] may only be read once args is known to be a non-empty array.
  // Further arguments are ignored.
  if (!args.is_array() || args.empty() || !args[0].is_string()) {
    return failf("{} needs one text argument", operation);
  }
  return args[0].get<std::string>();
}

Result<double> numberArgument(const json& args, std::string_view operation) {
  // Integers pass as well, so 5 arrives as 5.0. The range is left to SetDownloadSpeedLimit.
  if (!args.is_array() || args.empty() || !args[0].is_number()) {
    return failf("{} needs one number argument", operation);
  }
  return args[0].get<double>();
}

}  // namespace

shell::Operations BoundOperations(const std::shared_ptr<App>& app) {
  shell::Operations operations{
      {"CancelDownload", bind<&App::CancelDownload>(app)},
      {"CheckForLauncherUpdates", bind<&App::CheckForLauncherUpdates>(app)},
      {"CheckForUpdates", bind<&App::CheckForUpdates>(app)},
      {"CheckLauncherUpdateAvailable", bind<&App::CheckLauncherUpdateAvailable>(app)},
      {"CloseWindow", bind<&App::CloseWindow>(app)},
      {"DownloadUpdate", bind<&App::DownloadUpdate>(app)},
      {"GetDownloadSpeedLimit", bind<&App::GetDownloadSpeedLimit>(app)},
      {"GetStatus", bind<&App::GetStatus>(app)},
      {"LaunchGame", bind<&App::LaunchGame>(app)},
      {"MinimizeWindow", bind<&App::MinimizeWindow>(app)},
      {"PauseDownload", bind<&App::PauseDownload>(app)},
      {"ResumeDownload", bind<&App::ResumeDownload>(app)},
      {"VerifyGameFiles", bind<&App::VerifyGameFiles>(app)},
  };
  operations.emplace("OpenURL", [app](const json& args) -> Result<json> {
    Result<std::string> url = textArgument(args, "OpenURL");
    if (!url) return std::unexpected(url.error());
    return toResult(app->OpenURL(*url));
  });
  operations.emplace("SetDownloadSpeedLimit", [app](const json& args) -> Result<json> {
    Result<double> megabytesPerSecond = numberArgument(args, "SetDownloadSpeedLimit");
    if (!megabytesPerSecond) return std::unexpected(megabytesPerSecond.error());
    return toResult(app->SetDownloadSpeedLimit(*megabytesPerSecond));
  });
  return operations;
}

}  // namespace vm
