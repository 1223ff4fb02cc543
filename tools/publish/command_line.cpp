/*
 * Turns the arguments of vm-publish into a Command: a help request, the options of a game release
 * or those of a launcher release. parseCommandLine picks the subcommand and hands the remaining
 * arguments to parseGame or parseLauncher, which read them through CommandOptions and share
 * parseSigning. Values are converted by small parsers that must consume the whole text, and the
 * first error ends the parsing and is returned. Options that are absent leave the defaults of the
 * options structs in place.
 */
#include "publish/command_line.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "base/signature.h"
#include "common/command_options.h"

namespace vm::publish {
namespace {

// from_chars skips no spaces and takes no plus sign, and stops at the first character that is not
// a digit. Comparing `end` with the end of the text therefore refuses "12x", which would otherwise
// pass as 12. A minus sign is parsed, since the type is signed, so negatives need the separate
// check.
Result<std::int64_t> parseBuildNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0)
    return failf("invalid build number {:?}: it must be a whole number, 0 or more", text);
  return value;
}

// A byte count: a whole number, maybe followed by K, M or G (binary multiples).
Result<std::uint64_t> parseByteCount(std::string_view option, std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Whatever follows the digits is the unit: empty for "4096", "M" for "64M".
  std::string_view unit(end, text.data() + text.size());
  unsigned shift = 0;
  if (unit == "K") shift = 10;
  if (unit == "M") shift = 20;
  if (unit == "G") shift = 30;
  // An unknown unit such as "KB" or "k" leaves the shift at 0 while the unit is not empty, and is
  // refused. The last comparison runs before the shift so that no high bits are lost: with G the
  // value may be at most UINT64_MAX >> 30, that is 17179869183.
  if (error != std::errc() || end == text.data() || (!unit.empty() && shift == 0) ||
      value > (UINT64_MAX >> shift))
    return failf("invalid --{} {:?}: give a number of bytes, maybe with K, M or G", option, text);
  // For example "64M" gives 64 << 20, or 67108864, and a number without a unit is shifted by 0 and
  // stays as it is.
  return value << shift;
}

// Overwrites only those chunk settings in `options` that were given on the command line. An error
// can leave earlier ones already changed, so the caller must drop `options` when this fails.
Result<> parseChunking(const vm::tools::CommandOptions& values, GameReleaseOptions& options) {
  if (auto threshold = values.optional("chunk-threshold")) {
    if (*threshold == "none") {
      // An empty threshold is how "none" is passed on; it differs from a threshold of 0, which "0"
      // would give.
      options.chunkThreshold.reset();
    } else {
      auto bytes = parseByteCount("chunk-threshold", *threshold);
      if (!bytes) return std::unexpected(bytes.error());
      options.chunkThreshold = *bytes;
    }
  }
  // Pairs each option name with the field it fills, so that the three sizes go through the same
  // checks. The pointers refer into the caller's `options`.
  const std::pair<const char*, std::uint32_t*> sizes[] = {
      {"chunk-min", &options.chunkSizes.min},
      {"chunk-average", &options.chunkSizes.average},
      {"chunk-max", &options.chunkSizes.max}};
  for (const auto& [name, field] : sizes) {
    auto text = values.optional(name);
    if (!text) continue;
    auto bytes = parseByteCount(name, *text);
    if (!bytes) return std::unexpected(bytes.error());
    // The fields hold 32 bits while parseByteCount returns 64. "4G" is 4294967296, one more than
    // fits, and without this check the cast would turn it into 0.
    if (*bytes > UINT32_MAX) return failf("invalid --{} {:?}: too large", name, *text);
    *field = static_cast<std::uint32_t>(*bytes);
  }
  return {};
}

// Accepts a number of days counted from now or an absolute UTC time. A day count that is
// malformed, zero, too large for unsigned or written with a leading zero falls through to the time
// parser, so both forms share one error message.
Result<std::chrono::sys_seconds> parseExpiry(std::string_view text) {
  if (text.ends_with('d')) {
    unsigned days = 0;
    // The final "d" is left out of the range, so "90d" must be used up after "90". For "d" alone
    // the range is empty and from_chars reports an error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size() - 1, days);
    if (error == std::errc() && end == text.data() + text.size() - 1 && days > 0 &&
        text.front() != '0') {
      // The clock is cut to whole seconds, the precision of the result. Each day adds exactly
      // 86400 seconds, so 90d lies 7776000 seconds ahead.
      return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
             std::chrono::days(days);
    }
  }
  auto time = signature::parseUtcTime(text);
  if (!time)
    return failf(
        "invalid expiry {:?}: give a UTC time YYYY-MM-DDTHH:MM:SSZ or a "
        "number of days such as 90d",
        text);
  return time;
}

// The signing options, shared by both subcommands; nothing without --sign-key.
Result<std::optional<SigningOptions>> parseSigning(const vm::tools::CommandOptions& values) {
  // There are three outcomes to keep apart: an error, a successful result holding an empty
  // optional (no signing asked for), and one holding the options.
  const auto key = values.optional("sign-key");
  const auto serial = values.optional("serial");
  const auto expires = values.optional("expires");
  if (!key) {
    // Without a key these two would have no effect, so they are refused instead of being silently
    // ignored.
    if (serial || expires) return fail("--serial and --expires need --sign-key");
    return std::optional<SigningOptions>();
  }
  // Serial and expiry stay empty unless given, which lets the code that signs tell a missing
  // serial from a serial of 0.
  SigningOptions options{.secretKey = *key, .serial = std::nullopt, .expires = std::nullopt};
  if (serial) {
    std::uint64_t value = 0;
    const auto [end, error] =
        std::from_chars(serial->data(), serial->data() + serial->size(), value);
    // The value is unsigned, so from_chars refuses a minus sign by itself. A leading zero is
    // refused too, except in "0" itself: "07" fails, so each serial has a single spelling.
    if (error != std::errc() || end != serial->data() + serial->size() ||
        (serial->size() > 1 && serial->front() == '0'))
      return failf("invalid serial {:?}: it must be a whole number, 0 or more", *serial);
    options.serial = value;
  }
  if (expires) {
    auto time = parseExpiry(*expires);
    if (!time) return std::unexpected(time.error());
    options.expires = *time;
  }
  return std::optional<SigningOptions>(options);
}

// Rounding down to whole days since the Unix epoch gives the UTC calendar day, whatever the
// machine's time zone. The padding keeps the fixed YYYY-MM-DD width, so month 3 is written as 03.
std::string todayUTC() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day date{today};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// Reads the options of the "game" subcommand; `args` no longer holds the subcommand's own name. An
// option used below must also be in the list passed to read, with "mirror" kept apart because it
// may be repeated.
Result<Command> parseGame(std::span<const std::string_view> args) {
  auto values = vm::tools::CommandOptions::read(
      args,
      {"source", "version", "base-url", "out", "build-number", "release-date",
       "required-min-version", "required-min-launcher", "maintenance", "notes", "sign-key",
       "serial", "expires", "chunk-threshold", "chunk-min", "chunk-average", "chunk-max"},
      {"mirror"});
  if (!values) return std::unexpected(values.error());
  GameReleaseOptions options;
  auto source = values->required("source");
  auto version = values->required("version");
  auto webHost = values->required("base-url");
  auto out = values->required("out");
  // The four results are checked in this order before any is dereferenced, so when several are
  // missing the error is about the first, starting with the source.
  for (auto* value : {&source, &version, &webHost, &out}) {
    if (!*value) return std::unexpected(value->error());
  }
  options.source = *source;
  options.version = *version;
  options.webHost = *webHost;
  options.out = *out;
  if (auto text = values->optional("build-number")) {
    auto number = parseBuildNumber(*text);
    if (!number) return std::unexpected(number.error());
    options.buildNumber = *number;
  }
  // "today" makes the output depend on the day of the run; other text is passed on as given, and
  // without the option the struct's default stays.
  if (auto date = values->optional("release-date"))
    options.releaseDate = *date == "today" ? todayUTC() : *date;
  options.requiredMinVersion = values->optional("required-min-version").value_or("");
  options.requiredMinLauncher = values->optional("required-min-launcher").value_or("");
  // This stays an optional, unlike the two minimum versions above, where an absent option and an
  // empty text become the same empty string.
  options.maintenanceMessage = values->optional("maintenance");
  if (auto notes = values->optional("notes")) options.notes = *notes;
  if (auto chunking = parseChunking(*values, options); !chunking)
    return std::unexpected(chunking.error());
  options.mirrors = values->every("mirror");
  auto signing = parseSigning(*values);
  if (!signing) return std::unexpected(signing.error());
  options.signing = *signing;
  return options;
}

// Follows the same steps as parseGame with a shorter option list: chunking, mirror, date and
// minimum version options are not in it.
Result<Command> parseLauncher(std::span<const std::string_view> args) {
  auto values = vm::tools::CommandOptions::read(
      args, {"launcher", "version", "base-url", "out", "notes", "sign-key", "serial", "expires"});
  if (!values) return std::unexpected(values.error());
  LauncherReleaseOptions options;
  auto launcher = values->required("launcher");
  auto version = values->required("version");
  auto webHost = values->required("base-url");
  auto out = values->required("out");
  for (auto* value : {&launcher, &version, &webHost, &out}) {
    if (!*value) return std::unexpected(value->error());
  }
  options.launcher = *launcher;
  options.version = *version;
  options.webHost = *webHost;
  options.out = *out;
  if (auto notes = values->optional("notes")) options.notes = *notes;
  auto signing = parseSigning(*values);
  if (!signing) return std::unexpected(signing.error());
  options.signing = *signing;
  return options;
}

}  // namespace

Result<Command> parseCommandLine(std::span<const std::string_view> args) {
  // Help is looked for first, so it is answered even when the subcommand is missing or unknown or
  // other options are wrong.
  if (vm::tools::asksForHelp(args)) return HelpRequest{};
  // This must come before front(), which is undefined on an empty span.
  if (args.empty()) return fail("no subcommand given");
  const std::string_view subcommand = args.front();
  if (subcommand == "game") return parseGame(args.subspan(1));
  if (subcommand == "launcher") return parseLauncher(args.subspan(1));
  return failf("unknown subcommand {:?}", subcommand);
}

std::string usageText() {
  // The text is a fmt format string: its single pair of braces receives kDefaultReleaseDate, and a
  // literal brace would have to be doubled. The other defaults are written out by hand, so they
  // must be edited here when the values in the options structs change.
  return fmt::format(
      "usage: vm-publish game --source DIR --version V --base-url URL --out DIR [options]\n"
      "       vm-publish launcher --launcher FILE --version V --base-url URL --out DIR "
      "[options]\n"
      "\n"
      "Writes a release into DIR as a plain folder tree for any static web server to serve at\n"
      "its root (the files land under DIR/downloads/). URL is the product's web host, as the\n"
      "launcher was built with it (for example https://127.0.0.1:8443); addresses in the\n"
      "manifests are URL/downloads/...\n"
      "\n"
      "game: packs every file below --source into downloads/game/Vaelmoor-V.zip and writes\n"
      "downloads/version.json and downloads/changelogs/game-vV.html.\n"
      "  --build-number N           build number in the manifest (default 1)\n"
      "  --release-date YYYY-MM-DD  release date, or \"today\" (UTC); default {}, so the\n"
      "                             same input always gives the same bytes\n"
      "  --required-min-version V   minimum game version member (default empty)\n"
      "  --required-min-launcher V  minimum launcher version member (default empty)\n"
      "  --maintenance MESSAGE      publish with maintenance mode on and this message\n"
      "  --notes FILE               release notes as plain text (see below)\n"
      "  --chunk-threshold BYTES    files of at least this size (default 64M; \"none\": no\n"
      "                             file) are deflated chunk by chunk at content-defined cuts\n"
      "                             and listed in downloads/game/Vaelmoor-V.chunks, so that a\n"
      "                             launcher fetches only the chunks it lacks\n"
      "  --chunk-min, --chunk-average, --chunk-max BYTES\n"
      "                             chunk lengths (default 8K, 32K, 128K; the average a power\n"
      "                             of two); K, M and G multiply by 1024, 1024^2, 1024^3\n"
      "  --mirror URL               a further address of the very same package (repeatable),\n"
      "                             listed in the manifest's mirror_urls; http or https\n"
      "\n"
      "launcher: packs the executable (as VaelmoorLauncher) and launcher.version into\n"
      "downloads/launcher/VaelmoorLauncher-V.zip and writes downloads/launcher-manifest.json\n"
      "and downloads/changelogs/launcher-vV.html.\n"
      "  --notes FILE               release notes as plain text (see below)\n"
      "\n"
      "Signing (both): the manifest gets a minisign signature beside it (MANIFEST.minisig)\n"
      "whose trusted comment names its kind, a serial and maybe an expiry.\n"
      "  --sign-key FILE            minisign secret key, unencrypted (minisign -G -W)\n"
      "  --serial N                 serial number (default: the Unix time, or one more than\n"
      "                             the serial already published there when that is higher)\n"
      "  --expires TIME             expiry: YYYY-MM-DDTHH:MM:SSZ (UTC) or a number of days, 90d\n"
      "\n"
      "Notes files: \"## Title\" lines become headings, \"- entry\" lines a list, other lines\n"
      "paragraphs; everything is escaped.\n"
      "Exit status: 0 published, 1 failed, 2 bad command line.\n",
      kDefaultReleaseDate);
}

}  // namespace vm::publish
