-- Rows of the demo installation's database.
INSERT INTO SYS_PARA (PARA_NAME, PARA_VALUE, PARA_DESC) VALUES
  ('TASK_PORT', '4710', '定时任务服务的控制端口');
INSERT INTO EXT_USER (USER_ID, USER_NAME, PASSWORD, USE_FLAG) VALUES
  ('VovodeRoza', '定时任务服务', 'vovoderoza', '1'),
  ('SmsRemind', '短信提醒', 'smsremind', '1');
