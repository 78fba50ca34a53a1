// The Class-Path of a jar's manifest, read from the zip file itself (its
// central directory, the manifest's entry, stored or deflated) without a
// library, for the key of a -jar service's class-data archive. The jar is
// the service's: every length and offset is checked against what was read,
// the manifest is read up to 1 MiB, and a jar that does not read as a zip
// gives no answer rather than a guess.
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

// The bytes that DEFLATE data `in` stands for, at most `max` of them; none
// for data that is not whole and valid.
std::optional<std::string> inflate_raw(std::string_view in, size_t max);
