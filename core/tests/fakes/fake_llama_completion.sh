#!/bin/sh
# A stand-in for "llama-completion" in tests: records its arguments and the grammar file it was
# given, then prints FAKE_OUTPUT (or sleeps FAKE_SLEEP seconds first).
[ -n "$FAKE_ARGS" ] && printf '%s\n' "$@" > "$FAKE_ARGS"
prev=""
for a in "$@"; do
  if [ "$prev" = "--grammar-file" ] && [ -n "$FAKE_GRAMMAR_COPY" ]; then cp "$a" "$FAKE_GRAMMAR_COPY"; fi
  prev="$a"
done
[ -n "$FAKE_SLEEP" ] && sleep "$FAKE_SLEEP"
printf '%s' "$FAKE_OUTPUT"
exit "${FAKE_EXIT:-0}"
