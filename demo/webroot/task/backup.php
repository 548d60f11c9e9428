<?php
// Demo task: takes two seconds, then reports success.
sleep(2);
echo "+OK backup done";
