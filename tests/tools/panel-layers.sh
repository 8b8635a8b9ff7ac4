#!/usr/bin/env bash
# The panel's screens form layers: a screen opens only screens below it, and asks the navigator
# (PanelNavigator.cpp, the one place above them all) or the panel's state (PanelState) for anything
# above it or beside it. This reads every
# include of the panel's sources and fails on one that reaches a screen on its own layer or above.
set -euo pipefail
src=${1:?usage: panel-layers.sh SOURCE_DIR}
panel=$src/app/panel

# Layer of a class, from the top; everything not named here (dialogs' frames, widgets, helpers) is
# the bottom layer, which includes no screen at all.
declare -A layer=(
  [PanelNavigator]=0
  [MainViewController]=1
  [MenuViewController]=2 [ServerListViewController]=2 [PrivacyViewController]=2 [GuideWindow]=2
  [LoginViewController]=3 [RegisterViewController]=3 [UserInfoViewController]=3 [KillSwitchViewController]=3
  [ProtocolViewController]=3 [WifiAutoProtectViewController]=3 [AboutViewController]=3
  [DebugViewWindowController]=4
)
bottom=5

class_of() { # a file's class: its name, or the longest class name it starts with (MainViewControllerWindow)
  local base best="" name
  base=$(basename "$1"); base=${base%.*}
  for name in "${!layer[@]}"; do
    if [[ $base == "$name"* && ${#name} -gt ${#best} ]]; then best=$name; fi
  done
  echo "$best"
}

layer_of() {
  local class
  class=$(class_of "$1")
  if [[ -n $class ]]; then echo "${layer[$class]}"; else echo "$bottom"; fi
}

failures=0
while IFS= read -r file; do
  from=$(layer_of "$file")
  while IFS= read -r header; do
    to=$(layer_of "$header")
    [[ $to == "$bottom" ]] && continue
    [[ $(class_of "$header") == "$(class_of "$file")" ]] && continue # its own class
    if (( to <= from )); then
      echo "${file#"$src"/} (layer $from) includes $header (layer $to): ask the navigator or the panel's state instead"
      failures=$((failures + 1))
    fi
  done < <(sed -n 's|^#include "SkyhopPanel/\([A-Za-z]*\.h\)".*|\1|p' "$file")
done < <(find "$panel/src" "$panel/include" -name '*.cpp' -o -name '*.h' | sort)

if (( failures > 0 )); then
  echo "$failures include(s) run upwards"
  exit 1
fi
echo "no screen includes a screen above it"
