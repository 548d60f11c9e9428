<?php
// Demo task that fails: its output does not begin with +OK, and the task asks
// for failures to reach the web application's exception log.
echo "disk quota exceeded";
