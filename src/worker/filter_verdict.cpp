// FilterVerdict as test failures print it.
#include "worker/filter_verdict.h"

#include <ostream>

// Carry-out is checked before the result, so a carrying-out verdict prints "carry out" whatever
// its result.
std::ostream& operator<<(std::ostream& os, const FilterVerdict& verdict) {
  if (verdict.CarriesOut()) return os << "carry out";
  if (verdict.Result() == ERR_OK) return os << "finish";
  // Any result other than ERR_OK prints "fail" and its error number.
  return os << "fail " << ErrorNumber(verdict.Result());
}
