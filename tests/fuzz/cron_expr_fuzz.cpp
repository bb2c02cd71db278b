// Cron expressions (the first line) and POSIX zone rules (the second, as a
// zone of its own): the next due instant after a time is due, and no second
// just before it is.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "runtime/coordination/cron_expr.h"
#include "runtime/coordination/cron_zone.h"

namespace {

namespace ce = runtime::cron_expr;
namespace cz = runtime::cron_zone;

constexpr std::int64_t k2100 = 4102444800;

void check_next(const ce::CronExpr& expr, const cz::Zone& zone, std::int64_t after) {
  const auto next = ce::next_after(expr, zone, after);
  if (!next) return;
  FUZZ_CHECK(*next > after);
  FUZZ_CHECK(ce::due_at(expr, zone, *next));
  for (std::int64_t t = std::max(after + 1, *next - 64); t < *next; ++t) FUZZ_CHECK(!ce::due_at(expr, zone, t));
}

}  // namespace

VELQ_FUZZ_TARGET(cron_expr) {
  std::string_view text = velq_fuzz::as_text(data, size);
  const std::size_t nl = text.find('\n');
  const std::string_view expression = text.substr(0, nl);
  const std::string_view rule_text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  std::vector<std::shared_ptr<const cz::Zone>> zones{cz::Zone::utc()};
  if (auto rule = cz::parse_posix_rule(rule_text)) {
    zones.push_back(std::make_shared<const cz::Zone>("fuzz", rule->std_offset, std::vector<cz::Zone::Change>{}, *rule));
  }
  if (auto berlin = cz::locate_zone("Europe/Berlin")) zones.push_back(std::move(berlin));

  auto expr = ce::parse(expression);
  if (!expr) return 0;
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  const std::int64_t starts[] = {-1, 0, static_cast<std::int64_t>(h % k2100), k2100 - 120};
  for (const auto& zone : zones) {
    for (std::int64_t after : starts) check_next(*expr, *zone, after);
  }
  return 0;
}
