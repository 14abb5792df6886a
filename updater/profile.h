// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

/// INI ("private profile") files as the updater's configuration files use them: section and
/// key names match without regard to case, a UTF-8 byte order mark is skipped, and writes
/// replace the file through a temporary file and a rename.

/// Section and key names are compared with the blanks around them dropped, as they are read
/// from the file's lines.

/// The value of key in section of file: blanks around it dropped, one pair of surrounding
/// quotes dropped, at most 255 characters. A missing file, section or key gives default_value;
/// a key present with an empty value gives an empty text.
std::string ReadProfileText(const std::string& section, const std::string& key,
                            const std::string& default_value, const std::string& file);

/// Sets key in section of file to value, replacing the key in place or adding it (and the
/// section, and the file, but not a missing folder). Other lines and comments are kept.
/// Refused (false, file untouched): an empty name, a line break anywhere, a section holding
/// "]", a key holding "=" or beginning with "[", ";" or "#" (it would read as a section or a
/// comment). Returns false when the file could not be written.
bool WriteProfileText(const std::string& section, const std::string& key, const std::string& value,
                      const std::string& file);

/// Writes bytes to a new file beside path (path + ".XXXXXX"), flushes it to the disk and
/// renames it over path, so that readers see either the old or the new file whole. The new
/// file keeps the mode of the one it replaces (0644 for a new one). Returns false, leaving no
/// temporary file and path as it was, when any step failed.
bool ReplaceFile(const std::string& path, const std::string& bytes);
