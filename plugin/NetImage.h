#pragma once
// The network case: the picture is shown from a local cache file that is refreshed from a URL
// when it has grown older than the update interval.
#include "plugin/NetImageLimits.h"
#include "plugin/PluginFields.h"
#include <cstdint>
#include <string>

// No file of that name (a directory does not count), or a last-write time, in local time at the
// file system's two-second resolution, at least intervalMinutes whole minutes away from now.
bool IsNetImageStale(const std::string& fileName, int32_t intervalMinutes);

// Downloads url into the cache file fields.FSaveNetImageAs, in 1024-byte blocks written as they
// arrive to the temporary file FSaveNetImageAs + ".part", which replaces the cache only when the
// body was read to its end. For http and https only a 2xx answer (after at most
// limits.Redirects redirects) counts; ftp and other schemes are read as they come.
//
// True when a complete body replaced the cache. Otherwise the last good picture stays:
// - the server could not be reached (no such name, connection refused, quickly): the cache is
//   untouched and stays stale, so the next paint tries again;
// - any other failure (an error answer, too many redirects, a time-out, a body cut short): the
//   cache keeps its bytes and its last-write time is renewed, so the next attempt waits for the
//   interval; with no cache, an answer that is not 2xx makes none, while the bytes of a body cut
//   short become the cache.
// message is empty, or "Unable to initialize network connection" or "Cannot open URL". Refuses
// at once (false, empty message) while fields.FBusy is set. The time-outs are the shipped ones
// unless the environment variable NetImageTimeoutCapVariable shortens them.
bool FetchNetImage(TPluginFields& fields, const std::string& url, std::string& message);

// The limits a download uses now: the shipped ones, capped by NetImageTimeoutCapVariable.
TNetImageLimits CurrentNetImageLimits();
