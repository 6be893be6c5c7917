# shellcheck shell=bash
# Leg cp314t-tsan: the cp314t source build (cp314t.sh: the same tarball,
# checked the same way), built by clang with ThreadSanitizer (tsan.sh).

CP314T_FROM_SOURCE=1 CP314T_TEST_MODULES=no
# shellcheck source-path=SCRIPTDIR source=cp314t.sh
. "$LEGS_LIB/cp314t.sh"
# shellcheck source-path=SCRIPTDIR source=tsan.sh
. "$LEGS_LIB/tsan.sh"
