#!/usr/bin/env bash
# Every catalogue is complete for the sources as they are: lupdate over the sources (into a scratch
# copy) adds no text without a translation, and none is left unfinished; each language's privacy
# page was translated from the English page as it is.
#   translations.sh SOURCE_DIR
set -euo pipefail
source=$1
lupdate=$(command -v lupdate || echo /usr/lib/qt6/bin/lupdate)
[ -x "$lupdate" ] || { echo "needs lupdate (qt6-l10n-tools)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
for ts in "$source"/translations/skyhop_*.ts; do
  cp "$ts" "$work/"
  (cd "$source" && "$lupdate" -silent -locations none app KPCommonModule/src -ts "$work/$(basename "$ts")" 2>/dev/null)
  open=$(grep -c 'type="unfinished"' "$work/$(basename "$ts")" || true)
  if [ "$open" -ne 0 ]; then
    echo "FAIL: $(basename "$ts"): $open texts without a translation (bash scripts/update-translations, then translate):"
    grep -B2 'type="unfinished"' "$work/$(basename "$ts")" | grep "<source>" | head -20
    failures=$((failures + 1))
  fi
done
# Each language's privacy page was made from the English page as it is.
sum=$(sha256sum "$source/app/panel/resources/Privacy Policy.html" | cut -d' ' -f1)
for ts in "$source"/translations/skyhop_*.ts; do
  language=$(basename "$ts" .ts)
  language=${language#skyhop_}
  page=$source/translations/privacy_${language%%_*}.html
  if ! head -1 "$page" 2>/dev/null | grep -q "sha256 $sum "; then
    echo "FAIL: $(basename "$page") is missing or was translated from another English privacy page (bash scripts/update-translations)"
    failures=$((failures + 1))
  fi
done
[ $failures -eq 0 ] && echo "every catalogue and translated page is complete"
exit $((failures > 0))
