-- Rows of the demo installation's database. The control port and the time
-- of the fixed-time task are set by scripts/demo.sh.
INSERT INTO SYS_PARA (PARA_NAME, PARA_VALUE, PARA_DESC) VALUES
  ('TASK_PORT', '4710', '定时任务服务的控制端口');
INSERT INTO EXT_USER (USER_ID, USER_NAME, PASSWORD, USE_FLAG) VALUES
  ('VovodeRoza', '定时任务服务', 'vovoderoza', '1'),
  ('SmsRemind', '短信提醒', 'smsremind', '1');
INSERT INTO TESSEL_TASK (TASK_ID, TASK_TYPE, TASK_INTERVAL, EXEC_TIME, LAST_EXEC, SCRIPT, TASK_NAME, USE_FLAG,
                         TASK_CODE, REPORT_FLAG) VALUES
  ('1', '1', 1, '02:00:00', '2026-01-01 02:00:00', '/task/backup.php', '数据库备份', '1', 'db_backup', 0),
  ('2', '1', 1, '00:00:00', NULL, '/task/daily.php', '每日报表', '1', 'daily', 0),
  ('3', '1', 7, '03:00:00', '2026-01-01 03:00:00', '/task/failing.php', '清理附件', '1', 'cleanup', 1),
  ('4', '0', 60, NULL, NULL, '/task/daily.php', '每小时统计', '1', 'hourly', 0),
  ('5', '1', 1, '04:00:00', NULL, '/task/missing.php', '已删除的脚本', '1', 'gone', 1);
INSERT INTO DEPARTMENT (DEPT_ID, DEPT_NAME, DEPT_PARENT) VALUES ('12', '研发部', '1'), ('3', '总部', '0');
