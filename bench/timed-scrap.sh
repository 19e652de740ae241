#!/usr/bin/env bash
# Stands in for the scrap binary where a harness runs it: runs the real one
# under GNU time, which writes its figures (wall time, peak resident memory)
# to a file of their own, so that scrap's standard output and error stay
# exactly as they are.
#   SCRAP_REAL_BINARY  the scrap binary
#   SCRAP_TIME_LOG     where GNU time writes its report
exec /usr/bin/time -v -o "${SCRAP_TIME_LOG:?}" "${SCRAP_REAL_BINARY:?}" "$@"
