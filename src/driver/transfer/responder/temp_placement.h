// Where a received file's temporary and partial files lie and what they are called: the path pieces that the file
// writer and its placement of those files share. The placement itself (finding the folders, drawing names,
// reaching the folders through no link, removing them once empty) is in temp_placement.cpp, as members of the
// writer that hold its settings.
#pragma once

#include <string>
#include <string_view>

namespace kyv::driver::transfer::responder::placement {

// The folder of `path`: "." for a bare name, "/" for an entry of the root.
std::wstring parent_of(const std::wstring& path);
// parent_of without a copy.
std::wstring_view parent_view(const std::wstring& path);
// The last element of `path`.
std::wstring name_of(const std::wstring& path);
// `name` in `dir` ("/" added when `dir` has none at its end); an empty `dir` gives `name`.
std::wstring join(const std::wstring& dir, const std::wstring& name);
// A file name holds at most 255 bytes: a name made from another one with a head and a tail keeps as much of the
// other one as fits, so that a long name still gets its temporary file.
std::wstring fitted_name(std::wstring_view head, std::wstring_view name, std::wstring_view tail);
// Whether the entry `path` exists, no link followed.
bool exists_no_follow(const std::wstring& path);
// Whether `path` leads to a directory, links followed.
bool is_directory(const std::wstring& path);
// Whether `path` is a directory itself, no link followed.
bool is_real_directory(const std::wstring& path);

}  // namespace kyv::driver::transfer::responder::placement
