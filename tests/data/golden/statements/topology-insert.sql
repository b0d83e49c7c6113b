SELECT * FROM ORLO_DB.TrainInfo WHERE carId='100'
INSERT INTO ORLO_DB.TrainInfo(carId,carCode, carName, enableFlag) VALUES('100', 'L5-01', 'Line 5', '1')
SELECT * FROM ORLO_DB.CarData WHERE CarId='12'
INSERT INTO ORLO_DB.CarData(NoLoad,DynamicLoad,Grade,Num,label,PId,CarId,enableFlag,addTime,carriageCode,updateTime)                VALUES('0','0','0','0','Car 1','train-100','12','1','2026-01-05 08:00:00','car-12','2026-01-06 09:00:00')
SELECT * FROM ORLO_DB.CarData WHERE CarId='7'
INSERT INTO ORLO_DB.CarData(NoLoad,DynamicLoad,Grade,Num,label,PId,CarId,enableFlag,addTime,carriageCode,updateTime)                VALUES('0','0','0','0','Car 2','train-100','7','1','2026-01-05 08:00:00','car-7','2026-01-06 09:00:00')
DELETE FROM ORLO_DB.CarData WHERE carId NOT IN (12,7)
SELECT * FROM ORLO_DB.DataSources WHERE dv_Id='501'
INSERT INTO ORLO_DB.DataSources(CarId,Uri,Play,PId,label,Num,Del,addTime,updateTime,IP,dv_Id)                    VALUES('12','rtsp://cam-501/main','0','car-12','Door','0','0','2026-02-01 10:00:00','2026-02-02 11:00:00','ip-501','501')
SELECT * FROM ORLO_DB.DataSources WHERE dv_Id='502'
INSERT INTO ORLO_DB.DataSources(CarId,Uri,Play,PId,label,Num,Del,addTime,updateTime,IP,dv_Id)                    VALUES('12','rtsp://cam-502/main','0','car-12','Aisle','0','0','2026-02-01 10:00:00','2026-02-02 11:00:00','ip-502','502')
SELECT * FROM ORLO_DB.DataSources WHERE dv_Id='503'
INSERT INTO ORLO_DB.DataSources(CarId,Uri,Play,PId,label,Num,Del,addTime,updateTime,IP,dv_Id)                    VALUES('7','rtsp://cam-503/main','0','car-7','Cab','0','0','2026-02-01 10:00:00','2026-02-02 11:00:00','ip-503','503')
UPDATE ORLO_DB.DataSources SET Del=1 WHERE dv_Id NOT IN (501,502,503)
