// The Class-Path of a jar's manifest, read from the zip file itself (its
// central directory, zip64's records and fields included, with whatever
// bytes lie in front of the zip, such as a launch script; the manifest's
// entry, stored or deflated) for the key of a -jar service's class-data
// archive. The jar is the service's: every length and offset is checked
// against the file's size, the manifest is read up to 1 MiB, and a jar that
// does not read as a zip gives no answer rather than a guess. A deflated
// manifest is inflated by zlib, loaded at the first one, so that a start
// without -cache never maps it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The entries of the Class-Path attribute (or of another that lists paths
// the same way, such as an agent's Boot-Class-Path; `attribute` is its name
// in lower case) of the main section of the manifest of the jar open on
// `fd`, as paths (relative ones against the jar's directory, `dir`), in
// order: empty for a jar without a manifest or without the attribute; none
// when the jar cannot be read.
std::optional<std::vector<std::string>>
manifest_class_path(int fd, const std::string &dir, std::string_view attribute = "class-path");

// The bytes that raw DEFLATE data `in` stands for, at most `max` of them;
// none for data that is not one whole valid stream ending with the input,
// and when zlib cannot be loaded (after one error line saying why).
std::optional<std::string> inflate_raw(std::string_view in, size_t max);

// The zlib that inflate_raw loads.
inline constexpr const char *zlib_library = "libz.so.1";

// Whether `library` loads as the zlib inflate_raw needs (its inflater's
// functions, of the major version the launcher was built for), the way
// inflate_raw loads zlib_library; false after one error line naming the
// library and the loader's reason.
bool zlib_loads(const char *library);
