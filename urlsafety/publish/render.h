// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "repository.h"

namespace vetrin_lists {

/// What a render wrote for one list.
struct RenderedList {
  std::string name;
  int32_t major = 1;
  int32_t minor = 0;
  size_t texts = 0;
  int32_t oldest_update = 0;  ///< the oldest version that gets the changes, not the whole list
  size_t files = 0, bytes = 0;  ///< the answers, and their size
  std::string note;           ///< why the history stops early, if it does
};

/// Writes the update protocol's answers for every list of the repository into a new folder
/// WWW/vN and then points the link WWW/current at it in one rename:
///   current/NAME/whole  the whole list at its latest version 1.L ("[NAME 1.L]", "+TEXT" lines)
///   current/NAME/1.V    the changes from 1.V to 1.L ("[NAME 1.L update]", "-TEXT" and "+TEXT"
///                       lines), for L and the `history` versions before it
/// Every answer ends with an empty line. Changes longer than half the whole list are left out
/// (the client then gets the whole list). Files are 0644 and folders 0755 whatever the umask. The folder that `current` named
/// before stays, for requests that were being answered from it; older ones are removed.
/// Takes the repository's lock shared and WWW/.lock exclusively.
///
/// The answers carry the repository's major version. A repository's first render into a
/// folder that another repository's answers are served from takes the major version after
/// theirs, so that no client of the other repository holds a version this one would answer
/// with changes; a bound repository refuses to replace another's answers of its own major.
/// What a render would write, list by list, without writing anything.
bool PlanRender(const Repository& repository, int32_t history, std::vector<RenderedList>* lists,
                std::string* error);

bool Render(const Repository& repository, const std::string& out, int32_t history,
            std::vector<RenderedList>* lists, std::string* folder, std::string* error);

}  // namespace vetrin_lists
