#!/bin/bash
# Proves that the wxWidgets edge stays optional, without a second build: a tree
# configured with -DQV_WITH_WX=OFF must compile every source outside the edge
# with exactly the commands of the full build in ./build, and no program
# outside the edge may load wxWidgets. Run after tools/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
full=build
bare=build-nowx
cmake -G Ninja -S . -B "$bare" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WITH_WX=OFF \
  -DQV_WERROR="${QV_WERROR:-OFF}" >/dev/null

python3 - "$PWD" "$full" "$bare" <<'PY'
import json, os, sys
src, full, bare = sys.argv[1], sys.argv[2], sys.argv[3]
edge = tuple(os.path.join(src, d) + "/" for d in ("common/wx", "tests/wx", "bootstrapper/wx"))

def commands(tree):
    root = os.path.join(src, tree)
    with open(os.path.join(root, "compile_commands.json")) as f:
        entries = json.load(f)
    return {e["file"]: e["command"].replace(root, "<build>") for e in entries}

with_wx, without_wx = commands(full), commands(bare)
outside = {f: c for f, c in with_wx.items() if not f.startswith(edge)}
problems = [f"only in the build without wx: {f}" for f in without_wx.keys() - outside.keys()]
problems += [f"not built without wx: {f}" for f in outside.keys() - without_wx.keys()]
problems += [f"compiled differently without wx: {f}"
             for f in outside.keys() & without_wx.keys() if outside[f] != without_wx[f]]
problems += [f"edge source in the build without wx: {f}" for f in without_wx if f.startswith(edge)]
if problems:
    sys.exit("\n".join(problems))
print(f"without wx: {len(without_wx)} sources compiled as in the full build, "
      f"{len(with_wx) - len(outside)} edge sources left out")
PY

linked=()
while IFS= read -r program; do
  case "$program" in
    "$full"/qv_login_demo | "$full"/tests/wx/*) continue ;;
  esac
  if ldd "$program" 2>/dev/null | grep -q 'libwx_'; then linked+=("$program"); fi
done < <(find "$full" -name CMakeFiles -prune -o -type f \
              \( -name 'bootstrap_qv_db_system' -o -name 'qv_*' -o -name '*_test' -o -name '*.so' \) -print)
if [ ${#linked[@]} -gt 0 ]; then
  printf 'programs outside the wxWidgets edge that load it:\n' >&2
  printf '  %s\n' "${linked[@]}" >&2
  exit 1
fi
echo "without wx: no program outside the edge loads wxWidgets"
