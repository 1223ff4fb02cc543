#pragma once

#include <array>
#include <string_view>

// The events the core sends the page (docs/bridge.md gives their payloads). The page names the
// same events in frontend/src/bridgeNames.json; the App's tests compare the two lists.
namespace vm::page_event {

inline constexpr std::string_view kStatusUpdate = "statusUpdate";
inline constexpr std::string_view kUpdateAvailable = "updateAvailable";
inline constexpr std::string_view kDownloadProgress = "downloadProgress";
inline constexpr std::string_view kUpdateComplete = "updateComplete";
inline constexpr std::string_view kGameRunningError = "gameRunningError";
inline constexpr std::string_view kDiskSpaceError = "diskSpaceError";
inline constexpr std::string_view kDownloadFailed = "downloadFailed";
inline constexpr std::string_view kDownloadCancelled = "downloadCancelled";
inline constexpr std::string_view kNetworkLost = "networkLost";
inline constexpr std::string_view kVerifyStarted = "verifyStarted";
inline constexpr std::string_view kVerifyComplete = "verifyComplete";
inline constexpr std::string_view kVerifyFailed = "verifyFailed";

inline constexpr std::array kAll = {kStatusUpdate,   kUpdateAvailable,   kDownloadProgress,
                                    kUpdateComplete, kGameRunningError,  kDiskSpaceError,
                                    kDownloadFailed, kDownloadCancelled, kNetworkLost,
                                    kVerifyStarted,  kVerifyComplete,    kVerifyFailed};

}  // namespace vm::page_event

// The status texts the page acts on beyond showing them (docs/bridge.md, "Statuses"); the page
// names the same texts in frontend/src/bridgeNames.json, so a change of words here is a change of
// the contract.
namespace vm::page_status {

struct Status {
  std::string_view name;  // the page's name for it
  std::string_view text;
};

// Everything is in place and the game can start: the page fills the bar.
inline constexpr Status kReady{"ready", "Ready to play"};
// An update check found nothing new: the page says so for a while, then shows kReady's text.
inline constexpr Status kUpToDate{"upToDate", "Up to date!"};

inline constexpr std::array kAll = {kReady, kUpToDate};

}  // namespace vm::page_status
