/*
 * Builds an access record that is just a default-constructed shell::AccessRecord.
 */
#include "lib/context.hpp"

namespace korvenhale {

shell::AccessRecord build_access_record() { return shell::AccessRecord{}; }

}  // namespace korvenhale
