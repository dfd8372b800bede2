#!/bin/sh
# Renders the pictures in docs/pictures from their sources, offline: Graphviz
# for .dot, mscgen for .msc. Each SVG is committed beside its source, and the
# docs suite checks that it is what its source renders to.
#
#   docs/render.sh                  every picture, each SVG beside its source
#   docs/render.sh SOURCE OUT.svg   one source into OUT.svg
#
# Exits 77 when the renderer a source needs is not installed.
set -eu

render() {
    case $1 in
    *.dot) need dot graphviz && dot -Tsvg "$1" -o "$2" ;;
    *.msc) need mscgen mscgen && mscgen -T svg -i "$1" -o "$2" ;;
    *) echo "render.sh: no renderer for $1 (.dot or .msc)" >&2; exit 2 ;;
    esac
}

need() {
    command -v "$1" >/dev/null 2>&1 && return 0
    echo "render.sh: $1 is not installed (apt-get install $2)" >&2
    exit 77
}

if [ $# -eq 2 ]; then
    render "$1" "$2"
elif [ $# -eq 0 ]; then
    for source in "$(dirname "$0")"/pictures/*.dot "$(dirname "$0")"/pictures/*.msc; do
        [ -e "$source" ] || continue
        render "$source" "${source%.*}.svg"
        echo "$source -> ${source%.*}.svg"
    done
else
    echo "usage: docs/render.sh [SOURCE OUT.svg]" >&2
    exit 2
fi
