#!/usr/bin/env bash
# Checks that docs/architecture.md names only what exists: every file and
# folder, every function and class it writes in backticks, and in its tables
# every function in the very file of its row (the notation is told on the
# page and in scripts/ArchitectureCheck.java). Reads the files only; takes a
# second or two. Lists what is missing and fails if anything is.
#   Usage: scripts/check-architecture.sh [--list]   (--list also shows the spans it reads as text)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
exec java scripts/ArchitectureCheck.java "$@" docs/architecture.md
