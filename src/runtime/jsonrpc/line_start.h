// What the first bytes of a message line say about it, for a line too long
// to be read whole: its top-level "id" and whether it is a request or a
// response. Peers write the envelope's members before the payload
// ({"jsonrpc":"2.0","id":7,"method":...,"params":...}), so the start of an
// over-long line usually names the id its answer must carry.
//
// The start is scanned, not validated: members are skipped by their
// brackets and quotes, only the id's own text is parsed. Keys and the id are
// read only when they stand whole inside the start (a number must be
// followed by its delimiter, since the cut could have shortened it).
#pragma once

#include <optional>
#include <string_view>

#include "runtime/jsonrpc/records.h"

namespace runtime::jsonrpc {

struct LineStart {
  enum class IdState {
    Unread,   // no whole top-level "id" in the start
    Valid,    // `id` holds it
    Invalid,  // it stands whole but is no id (a fraction, an object, ...)
  };
  enum class Kind {
    Unknown,   // neither a "method" nor a "result"/"error" member was seen
    Request,   // a top-level "method" (a request or a notification)
    Response,  // a top-level "result" or "error" and no "method"
  };
  IdState id_state = IdState::Unread;
  std::optional<JsonRpcId> id;
  Kind kind = Kind::Unknown;
};

LineStart read_line_start(std::string_view start);

}  // namespace runtime::jsonrpc
