/* libquadrel.so: the static quadrel library linked whole; exports.map keeps only qdl_ visible. */
#include "quadrel/quadrel.h"
