#include "fenro-audio/host.h"

namespace fenro::audio {

std::string_view format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U24: return "U24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::DsdU8: return "DsdU8";
    case SampleFormat::DsdU16: return "DsdU16";
    case SampleFormat::DsdU32: return "DsdU32";
  }
  return "?";
}

std::size_t format_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
    case SampleFormat::U8:
    case SampleFormat::DsdU8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
    case SampleFormat::DsdU16: return 2;
    case SampleFormat::I24:
    case SampleFormat::U24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
    case SampleFormat::DsdU32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  return 4;
}

bool is_dsd(SampleFormat f) {
  return f == SampleFormat::DsdU8 || f == SampleFormat::DsdU16 || f == SampleFormat::DsdU32;
}

std::string StreamError::text() const {
  if (!description.empty()) return description;
  switch (kind) {
    case StreamErrorKind::RealtimeDenied:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
             "glitches under load.";
    case StreamErrorKind::BufferXrun: return "A buffer underrun or overrun occurred.";
    case StreamErrorKind::DeviceBusy: return "The device is busy.";
    case StreamErrorKind::RouteChanged: return "The audio route changed.";
    case StreamErrorKind::DeviceNotAvailable: return "The device is no longer available.";
    case StreamErrorKind::HostNotAvailable: return "The audio host is no longer available.";
    case StreamErrorKind::InvalidArgument: return "An invalid argument was given to the audio layer.";
    case StreamErrorKind::PermissionDenied: return "Permission to use the device was denied.";
    case StreamErrorKind::ResourceLimit: return "An operating-system resource limit was reached.";
    case StreamErrorKind::ConfigNoLongerValid: return "The stream configuration is no longer valid.";
    case StreamErrorKind::ConfigNotSupported: return "The stream configuration is not supported.";
    case StreamErrorKind::OperationNotSupported: return "The operation is not supported.";
    case StreamErrorKind::BackendError: return "The audio backend reported an error.";
    case StreamErrorKind::Unspecified: return "An unspecified error occurred.";
  }
  return "An unspecified error occurred.";
}

}  // namespace fenro::audio
