#!/bin/bash
# Renders docs/architecture.dot to docs/architecture.svg (Graphviz).
set -euo pipefail
cd "$(dirname "$0")"
dot -Tsvg architecture.dot -o architecture.svg
