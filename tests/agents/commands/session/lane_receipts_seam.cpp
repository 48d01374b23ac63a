// The start services' receipt store, set apart from the session commands'
// header (both name a `commands::Attachment`).

#include "agents/launch/spawn/start_services.h"
#include "lane_receipts_seam.h"

namespace corvane::agents::commands::testing {

void use_receipts(framework::App& app, personal_jobs::ReceiptStore* store) { start_services(app).receipts = store; }

}  // namespace corvane::agents::commands::testing
