// A collection converted in one run: every source file and folder named,
// each file's destination under one output folder, known before anything is
// converted, and the manifest line that records what became of each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "job/job.h"
#include "job/measure.h"

namespace varlo {

// What becomes of a destination that exists already.
enum class Existing { refuse, overwrite, skip };

struct BatchItem {
    std::string source;
    std::string destination;
    // The destination's format: the source's unless the run names one.
    FileSettings::Format format = FileSettings::Format::wav;
    // convert; skip: the destination exists and is left as it is; fail: not
    // converted, for message (the destination exists, a folder cannot be
    // read).
    enum class Action { convert, skip, fail } action = Action::convert;
    std::string message;
};

struct BatchPlan {
    std::vector<BatchItem> items;  // in the order named, each folder's files sorted by name
    uint64_t notaudio = 0;         // files in the folders that are not audio varlo reads
};

// The format a file's first bytes say it is (a WAV, RF64 or BW64 file, or a
// FLAC stream, behind an ID3v2 tag too), or nothing for any other file or
// one that cannot be read.
enum class SourceKind { none, wav, flac };
SourceKind sniff(const std::string& path);

// Plans a collection: each source is a file, which goes to outdir/its name,
// or a folder, whose tree of audio files (hidden files and folders left
// out, links to folders not followed) is mirrored under outdir.  format
// other than fromname sets every destination's format and extension.  An
// Errc::option error, with nothing planned, when two sources would write
// one destination, a destination is a source, or outdir lies inside a
// source folder.
Result<BatchPlan> planbatch(const std::vector<std::string>& sources, const std::string& outdir,
                            FileSettings::Format format, Existing existing);

// The options that no destination of plan could take, refused before
// anything starts (floating-point words for a FLAC destination, a FLAC
// level for a WAV one).
Status checkbatch(const BatchPlan& plan, const FileSettings& s);

// Makes the folders above a destination that do not exist yet.
Status makefolders(const std::string& destination);

// One line of JSON (no final newline) of a manifest: what became of source
// ("converted", "skipped" or "failed", with message), with the settings
// that shape the output and, for a conversion that ran, the report and
// the measures of the source and the destination (either may be null).
struct ManifestEntry {
    std::string source, destination, status, message;
    const FileSettings* settings = nullptr;
    const FileReport* report = nullptr;
    const AudioMeasure* sourcemeasure = nullptr;
    const AudioMeasure* measure = nullptr;
};
std::string manifestline(const ManifestEntry& e);
// The same, the source and the destination of a conversion that ran
// measured first (a stream, "-", is not); a file that cannot be measured
// says so in the message.
std::string measuredmanifestline(ManifestEntry e);

}  // namespace varlo
