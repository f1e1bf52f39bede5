"""`python -m tessul_cli`: the same as the `tessul` command."""

from tessul_cli import main

raise SystemExit(main())
