SELECT * FROM ORLO_DB.TrainInfo WHERE carId='100'
UPDATE ORLO_DB.TrainInfo SET carCode='L5-01',carName='Line 5',enableFlag='1' WHERE carId='100'
SELECT * FROM ORLO_DB.CarData WHERE CarId='12'
UPDATE ORLO_DB.CarData SET label='Car 1',PId='train-100',enableFlag='1',addTime='2026-01-05 08:00:00',updateTime='2026-01-06 09:00:00',carriageCode='car-12' WHERE CarId='12'
SELECT * FROM ORLO_DB.CarData WHERE CarId='7'
UPDATE ORLO_DB.CarData SET label='Car 2',PId='train-100',enableFlag='1',addTime='2026-01-05 08:00:00',updateTime='2026-01-06 09:00:00',carriageCode='car-7' WHERE CarId='7'
DELETE FROM ORLO_DB.CarData WHERE carId NOT IN (12,7)
SELECT * FROM ORLO_DB.DataSources WHERE dv_Id='501'
UPDATE ORLO_DB.DataSources SET CarId='12',Uri='rtsp://cam-501/main',PId='car-12',label='Door',Del='0',addTime='2026-02-01 10:00:00',updateTime='2026-02-02 11:00:00',IP='ip-501' WHERE dv_Id='501'
SELECT * FROM ORLO_DB.DataSources WHERE dv_Id='502'
UPDATE ORLO_DB.DataSources SET CarId='12',Uri='rtsp://cam-502/main',PId='car-12',label='Aisle',Del='0',addTime='2026-02-01 10:00:00',updateTime='2026-02-02 11:00:00',IP='ip-502' WHERE dv_Id='502'
SELECT * FROM ORLO_DB.DataSources WHERE dv_Id='503'
UPDATE ORLO_DB.DataSources SET CarId='7',Uri='rtsp://cam-503/main',PId='car-7',label='Cab',Del='0',addTime='2026-02-01 10:00:00',updateTime='2026-02-02 11:00:00',IP='ip-503' WHERE dv_Id='503'
UPDATE ORLO_DB.DataSources SET Del=1 WHERE dv_Id NOT IN (501,502,503)
