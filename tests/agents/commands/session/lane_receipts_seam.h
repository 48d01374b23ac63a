#pragma once

namespace corvane::framework {
class App;
}
namespace corvane::agents::personal_jobs {
class ReceiptStore;
}

namespace corvane::agents::commands::testing {

// Where a lane cancel reads its receipts from; none: no store.
void use_receipts(framework::App& app, personal_jobs::ReceiptStore* store);

}  // namespace corvane::agents::commands::testing
