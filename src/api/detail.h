// What the C API's parts share: the status of a library error and its
// text in one line.  Private to src/api.
#pragma once

#include <cstring>
#include <string>

#include "base/result.h"
#include "resample/resample.h"
#include "varlo/varlo.h"

namespace varlo::api {

// The status a library error is reported with at the C boundary.
inline varlo_status statusof(Errc e) {
    switch (e) {
        case Errc::usage:
        case Errc::option: return VARLO_E_ARGUMENT;
        case Errc::ratio: return VARLO_E_RATIO;
        case Errc::memory: return VARLO_E_MEMORY;
        case Errc::header: return VARLO_E_FORMAT;
        case Errc::read: return VARLO_E_READ;
        case Errc::write:
        case Errc::shortwrite: return VARLO_E_WRITE;
        case Errc::cancelled: return VARLO_E_CANCELLED;
        case Errc::invariant: break;
    }
    return VARLO_E_STATE;
}

// The one-line forms of messages.
using varlo::oneline;

// The phase named (null: linear) for a profile into *out, or why not.
inline std::string checkphase(const char* name, const Profile& profile, Phase* out) {
    *out = Phase::linear;
    if (!name) return "";
    if (!findphase(name, *out)) return textf("unknown phase \"%.64s\": linear or minimum", name);
    if (!hasphase(profile, *out))
        return textf("phase \"%s\" is for the high profile: the %s profile's filters are linear phase", name,
                     profile.name);
    return "";
}

}  // namespace varlo::api
