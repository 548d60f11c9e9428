<?php
// Demo fixed-time task.
echo "+OK daily report written";
