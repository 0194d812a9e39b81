// Expected schema identity digests of the released schema versions.
//
// Each entry is the MD5 digest of qv.concat_table_structure(<n>) over the
// released schema of that version, as the sample schema's test computes it on
// a real server. Add a version here only together with the test that proves
// its digest; never type one in from elsewhere.
#include "qvPG2_internal.h"

namespace qvPG2 {

const std::vector<std::pair<std::string, std::string>>& released_schema_digests() {
    static const std::vector<std::pair<std::string, std::string>> digests = {
        // server/sql/v13 and server/sql/v14, proven by tests/schema_sample_test.cpp
        {"v13", "424141059f3c1c91eb5120d1a61c6201"},
        {"v14", "22776b3461c8c9963710ad20711bb581"},
    };
    return digests;
}

}  // namespace qvPG2
