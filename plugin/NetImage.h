#pragma once
// The network case: the picture is shown from a local cache file that is refreshed from a URL
// when it has grown older than the update interval.
#include "plugin/PluginFields.h"
#include <cstdint>
#include <string>

// No file of that name (a directory does not count), or a last-write time, in local time at the
// file system's two-second resolution, at least intervalMinutes whole minutes away from now.
bool IsNetImageStale(const std::string& fileName, int32_t intervalMinutes);

// Downloads url into the cache file fields.FSaveNetImageAs, in 1024-byte blocks written as they
// arrive. The body goes to a temporary file beside the cache, which replaces the cache only when
// the body was read to its end; a transfer that breaks keeps the old cache (only its last-write
// time is renewed, so the next attempt waits for the interval). True when a complete body
// replaced the cache. message is empty, or "Unable to initialize network connection" or
// "Cannot open URL". Refuses at once (false, empty message) while fields.FBusy is set.
bool FetchNetImage(TPluginFields& fields, const std::string& url, std::string& message);

// The folder in which the temporary file of a download into fileName is made (the cache's own
// folder, so that the finished file can be renamed into place), with its closing separator;
// empty when the name is too long for a folder.
std::string TemporaryFolderFor(const std::string& fileName);
