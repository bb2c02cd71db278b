// The compaction the engine drives, behind an interface so tests and front
// ends can replace it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/session/compact.h"
#include "runtime/session/session.h"

namespace runtime::conversation {

class ApiClient;

using compact::CompactionConfig;
using compact::CompactionError;
using compact::CompactionResult;
using session::Session;

// The compaction the engine drives: through the model (with the engine's
// client) or locally. Never writes files.
class SessionCompactor {
 public:
  virtual ~SessionCompactor() = default;
  virtual std::expected<CompactionResult, CompactionError> compact_session(
      const Session& session, const CompactionConfig& config, const std::optional<std::string>& custom_instructions,
      std::string_view model, ApiClient& client) = 0;
  virtual CompactionResult compact_session_sync(const Session& session, const CompactionConfig& config) = 0;
};

// Summarises through the client's send_compaction, with the model's output
// limit from the capabilities table; locally without a model.
std::shared_ptr<SessionCompactor> default_session_compactor();

}  // namespace runtime::conversation
